// The tests' main: the same process preparation as the program, and the console front end for alerts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ui/linux_front_end.h"

int main(int argc, char** argv) {
    // Descriptor 0 stands for "no socket"; keep 0 to 2 taken even when the runner closed them.
    int fd;
    while ((fd = ::open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
    }
    if (fd > 2)
        ::close(fd);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    InstallFrontEnd(kConsoleFrontEnd.table);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
