#pragma once
// For the crash helpers: the reporter reads the images' symbol tables on a short-lived thread of its own after it
// is enabled; a helper that is to crash with only its own threads waits until the process has `count` threads
// (at most 30 s).
#include <dirent.h>
#include <unistd.h>

inline void wait_for_threads(int count) {
    for (int tries = 0; tries < 30000; tries++) {
        int threads = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
            closedir(tasks);
        }
        if (threads <= count) return;
        usleep(1000);
    }
}
