// Starting a detached thread, shared by the device and the fake
// implementations of sys_thread_start.
#pragma once

#include <errno.h>
#include <pthread.h>

// 0, or -1 with errno set to pthread_create's error.
inline int start_detached_thread(void* (*start)(void*), void* arg) {
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, start, arg);
  if (error != 0) {
    errno = error;
    return -1;
  }
  pthread_detach(thread);
  return 0;
}
