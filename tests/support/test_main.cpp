// The tests' main: the same process preparation as the program, and the console front end for alerts.

#include <gtest/gtest.h>

#include "ui/linux_front_end.h"
#include "ui/process_setup.h"

int main(int argc, char** argv) {
    PrepareSocketProcess();
    InstallFrontEnd(kConsoleFrontEnd.table);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
