/*
 * Holds the requests still waiting for an answer in a map ordered by sequence number. A request
 * enters under its own number and leaves by a matching reply, by popping from the front, by expiry
 * or by a clear. Finding and erasing happen under one hold of the lock, so two threads cannot both
 * take out the same request.
 */
#include "login/library/request_sequence_map.h"

bool RequestSequenceMap::AddOutstandingRequest(const LoginServerRequestPtr& request) {
  if (!request) return false;
  GenThread::AutoMutex lock(&lock_);
  auto found = requests_.find(request->GetSequence());
  if (found != requests_.end()) {
    Logger::Log(logger_, 0,
                "%hs: unable to add outstanding request id [%d] time [%d].  Sequence number [%d] "
                "already in map with id [%d] time [%I64u]",
                "RequestSequenceMap::AddOutstandingRequest", request->GetType(),
                request->GetTimestamp(), request->GetSequence(), found->second->GetType(),
                found->second->GetTimestamp());
    return false;
  }
  requests_.emplace(request->GetSequence(), request);
  return true;
}

LoginServerRequestPtr RequestSequenceMap::RemoveOutstandingRequest(uint32_t sequence) {
  GenThread::AutoMutex lock(&lock_);
  auto found = requests_.find(sequence);
  if (found == requests_.end()) return LoginServerRequestPtr();
  LoginServerRequestPtr request = found->second;
  requests_.erase(found);
  return request;
}

LoginServerRequestPtr RequestSequenceMap::PopOutstandingRequest() {
  GenThread::AutoMutex lock(&lock_);
  if (requests_.empty()) return LoginServerRequestPtr();
  LoginServerRequestPtr request = requests_.begin()->second;
  requests_.erase(requests_.begin());
  return request;
}

LoginServerRequestPtr RequestSequenceMap::RemoveExpiredRequest(int64_t expire) {
  GenThread::AutoMutex lock(&lock_);
  // The scan follows sequence numbers, not age, and takes one request per call. With expire 100, a
  // stamp of exactly 100 stays and one of 99 goes.
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (it->second->GetTimestamp() < expire) {
      LoginServerRequestPtr request = it->second;
      requests_.erase(it);
      return request;
    }
  }
  return LoginServerRequestPtr();
}

void RequestSequenceMap::Clear() {
  // Declared outside the locked block, so the handles are released after the lock is.
  std::map<uint32_t, LoginServerRequestPtr> dropped;
  {
    GenThread::AutoMutex lock(&lock_);
    dropped.swap(requests_);
  }
}
