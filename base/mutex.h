// Thin wrappers over one POSIX mutex with default attributes (not recursive).
// Each passes the POSIX result through.
#pragma once

#include <pthread.h>

using PMUTEX = pthread_mutex_t;

int mutex_init(PMUTEX* mutex);
int mutex_lock(PMUTEX* mutex);
int mutex_unlock(PMUTEX* mutex);
int mutex_destroy(PMUTEX* mutex);
