/*
 * Resolves a host name on a detached thread and waits for the answer no longer than the caller's
 * limit. The thread blocks in getaddrinfo, then stores its result in a shared state under that
 * state's mutex and wakes the waiter, which either moves the result out or returns one marked as
 * timed out.
 */
#include "doctor/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace doctor {
namespace {

struct AddrinfoCleanup {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

Resolution lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const std::unique_ptr<addrinfo, AddrinfoCleanup> list(found);
  Resolution resolution;
  if (status != 0) {
    resolution.error = gai_strerror(status);
    return resolution;
  }
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(resolution.addresses.begin(), resolution.addresses.end(), text) ==
        resolution.addresses.end()) {
      resolution.addresses.emplace_back(text);
    }
  }
  return resolution;
}

// Shared by the caller and the look-up thread; the last one to let go frees it.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Resolution result;
};

}  // namespace

Resolution resolveHost(const std::string& host, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<Pending>();
  // Both captures are copies: after a timeout this thread outlives the call, so it must not refer
  // to the caller's stack.
  std::thread([pending, host] {
    Resolution result = lookUp(host);
    std::scoped_lock lock(pending->mutex);
    pending->result = std::move(result);
    pending->finished = true;
    pending->done.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  // The predicate also covers a look-up that finished before the wait began, and spurious
  // wake-ups.
  if (!pending->done.wait_for(lock, limit, [&] { return pending->finished; })) {
    Resolution timedOut;
    timedOut.timedOut = true;
    return timedOut;
  }
  return std::move(pending->result);
}

}  // namespace doctor
