#pragma once
// The calling thread's user and system CPU time so far, in microseconds, to split a
// benchmark's CPU column into our own code and the kernel's work:
//
//   const auto before = thread_cpu_times();
//   ... run ...
//   const auto after = thread_cpu_times();
//   state.counters["system_us"] = (after.system_us - before.system_us) / iterations;

#include <sys/resource.h>

struct ThreadCpuTimes {
  double user_us = 0;
  double system_us = 0;
};

inline ThreadCpuTimes thread_cpu_times() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto micros = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  };
  return {micros(usage.ru_utime), micros(usage.ru_stime)};
}
