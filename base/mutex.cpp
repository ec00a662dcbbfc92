#include "base/mutex.h"

int mutex_init(PMUTEX* mutex) { return pthread_mutex_init(mutex, nullptr); }
int mutex_lock(PMUTEX* mutex) { return pthread_mutex_lock(mutex); }
int mutex_unlock(PMUTEX* mutex) { return pthread_mutex_unlock(mutex); }
int mutex_destroy(PMUTEX* mutex) { return pthread_mutex_destroy(mutex); }
