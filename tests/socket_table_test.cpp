// SocketTable: records found by socket value, below and beyond the values it indexes directly.

#include "net/socket_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Counts the records alive, so that a test sees which ones the table destroyed.
struct Record {
    explicit Record(int value, int& alive) : value(value), alive(alive) { ++alive; }
    ~Record() { --alive; }
    int value;
    int& alive;
};

constexpr SocketHandle kBeyond = SocketTable<Record>::kDirectLimit;

TEST(SocketTableTest, FindsPutsReplacesAndTakesOnBothSidesOfTheDirectLimit) {
    int alive = 0;
    SocketTable<Record> table;
    for (SocketHandle socket : {SocketHandle{5}, SocketHandle{0}, kBeyond + 40, kBeyond - 1, kBeyond})
        EXPECT_EQ(table.Put(socket, std::make_unique<Record>(static_cast<int>(socket & 0xfff), alive)), nullptr);
    EXPECT_EQ(table.Size(), 5u);
    EXPECT_EQ(alive, 5);
    EXPECT_EQ(table.Find(kBeyond + 40)->value, 40);
    EXPECT_EQ(table.Find(5)->value, 5);
    for (SocketHandle absent : {SocketHandle{1}, SocketHandle{6}, kBeyond - 2, kBeyond + 1, ~SocketHandle{0}})
        EXPECT_EQ(table.Find(absent), nullptr);
    EXPECT_EQ(table.Sockets(), (std::vector<SocketHandle>{0, 5, kBeyond - 1, kBeyond, kBeyond + 40}));

    // A replaced record comes back to the caller; the count stays.
    for (SocketHandle socket : {SocketHandle{5}, kBeyond + 40}) {
        std::unique_ptr<Record> replaced = table.Put(socket, std::make_unique<Record>(7, alive));
        ASSERT_NE(replaced, nullptr);
        EXPECT_EQ(table.Find(socket)->value, 7);
    }
    EXPECT_EQ(table.Size(), 5u);
    EXPECT_EQ(alive, 5);

    std::unique_ptr<Record> taken = table.Take(kBeyond + 40);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->value, 7);
    EXPECT_EQ(table.Take(kBeyond + 40), nullptr);
    EXPECT_EQ(table.Take(6), nullptr);
    table.Take(0);
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_EQ(alive, 4);  // the taken record is still the caller's
    EXPECT_EQ(table.Sockets(), (std::vector<SocketHandle>{5, kBeyond - 1, kBeyond}));

    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_TRUE(table.Sockets().empty());
    EXPECT_EQ(table.Find(5), nullptr);
    EXPECT_EQ(alive, 1);
}

// Players and connections are held by address (the waiting pool, a peer) while newer sockets are entered.
TEST(SocketTableTest, ARecordStaysWhereItIsWhileTheTableGrows) {
    int alive = 0;
    SocketTable<Record> table;
    table.Put(3, std::make_unique<Record>(3, alive));
    const Record* held = table.Find(3);
    for (SocketHandle socket = 4; socket < 5000; ++socket)
        table.Put(socket, std::make_unique<Record>(0, alive));
    EXPECT_EQ(table.Find(3), held);
    EXPECT_EQ(held->value, 3);
}

}  // namespace
