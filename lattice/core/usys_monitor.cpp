#include "lattice/core/usys_monitor.h"

#include <pthread.h>

#include <map>

#include "lattice/core/usys_smartptr.h"

struct usys_monitor::registry {
  struct counters {
    uint32_t creations = 0;
    uint32_t destructions = 0;
  };
  std::map<std::string, counters> entries;  // guarded by lock
  pthread_mutex_t lock;
};

namespace {

void init_recursive(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

}  // namespace

usys_monitor* monitor_instance = nullptr;

usys_monitor::usys_monitor() : registry_(new registry) { init_recursive(registry_->lock); }

usys_monitor::~usys_monitor() {
  pthread_mutex_destroy(&registry_->lock);
  delete registry_;
}

void usys_monitor::register_name(const std::string& name, uint32_t** creations,
                                 uint32_t** destructions) {
  pthread_mutex_lock(&registry_->lock);
  // std::map nodes never move, so the addresses stay valid.
  registry::counters& entry = registry_->entries[name];
  if (creations) *creations = &entry.creations;
  if (destructions) *destructions = &entry.destructions;
  pthread_mutex_unlock(&registry_->lock);
}

bool usys_monitor::counters_of(const std::string& name, uint32_t& creations,
                               uint32_t& destructions) {
  pthread_mutex_lock(&registry_->lock);
  auto found = registry_->entries.find(name);
  bool known = found != registry_->entries.end();
  if (known) {
    creations = usys_locked_read(found->second.creations);
    destructions = usys_locked_read(found->second.destructions);
  }
  pthread_mutex_unlock(&registry_->lock);
  return known;
}

usys_monitor* usys_monitor_create_instance() {
  if (!monitor_instance) monitor_instance = new usys_monitor;
  return monitor_instance;
}
