// The memory a control group allows, read from a made-up hierarchy: the smallest limit on the way up from
// the process's group binds; "max", a missing file or no version 2 line means no limit.

#include "platform/posix/control_group_memory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

TEST(ControlGroupMemoryTest, TheSmallestLimitOnTheWayUpBinds) {
    struct Case {
        const char* what;
        std::string ownGroups;
        std::vector<std::pair<std::string, std::string>> limits;  // group, memory.max
        std::uint64_t limit;
    } cases[] = {
        {"the service's own limit",
         "0::/system.slice/k.service\n",
         {{"/system.slice/k.service", "536870912\n"}, {"/system.slice", "max\n"}},
         536870912},
        {"a smaller one above",
         "0::/system.slice/k.service\n",
         {{"/system.slice/k.service", "536870912\n"}, {"/system.slice", "268435456\n"}},
         268435456},
        {"none but max", "0::/a/b\n", {{"/a/b", "max\n"}, {"/a", "max\n"}}, 0},
        {"no files at all", "0::/a/b\n", {}, 0},
        {"the root group", "0::/\n", {}, 0},
        {"version 1 lines only", "4:memory:/a\n1:cpu:/\n", {{"/a", "1000\n"}}, 0},
        {"version 1 beside version 2", "4:memory:/x\n0::/a\n", {{"/a", "4096\n"}}, 4096},
        {"a malformed file", "0::/a\n", {{"/a", "lots\n"}}, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.Write("cgroup", c.ownGroups);
        for (const auto& [group, limit] : c.limits) {
            std::filesystem::create_directories(dir.Path().string() + "/fs" + group);
            dir.Write("fs" + group + "/memory.max", limit);
        }
        EXPECT_EQ(ControlGroupMemoryLimit((dir / "cgroup").string(), (dir / "fs").string()), c.limit)
            << c.what;
    }
}

}  // namespace
