/*
 * Looks for the minimized flag and runs start-up work on a larger stack, sharing a Job between the
 * waiting caller and the worker thread.
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/crash_log.hpp"

namespace tw::shell {

bool has_minimized_flag(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "--minimized") return true;
  return false;
}

namespace {

struct Job {
  void (*work)(void*);
  void* arg;
  bool failed = false;
};

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  try {
    job->work(job->arg);
  } catch (...) {
    // An exception leaving a thread's start routine would terminate the process, so it is recorded
    // here and acted on after the join.
    job->failed = true;
    std::fprintf(stderr, "building the application configuration failed: %s\n",
                 describe_exception(std::current_exception()).c_str());
  }
  return nullptr;
}

}  // namespace

void run_on_large_stack(void (*work)(void*), void* arg) {
  // May live on this stack because the join below outlasts the worker's use of it.
  Job job{work, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
}

}  // namespace tw::shell
