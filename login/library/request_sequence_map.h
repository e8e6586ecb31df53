// The requests that wait for a reply, by sequence number, so that replies
// find their request and requests that time out or lose their connection
// can be answered.
// Threading: every operation runs under the map's own lock; the network
// client's thread and the services' callers use it at once.
#ifndef TRELVAN_LOGIN_LIBRARY_REQUEST_SEQUENCE_MAP_H_
#define TRELVAN_LOGIN_LIBRARY_REQUEST_SEQUENCE_MAP_H_

#include <cstdint>
#include <map>

#include "foundation/logger.h"
#include "foundation/mutex.h"
#include "login/library/login_request.h"

class RequestSequenceMap {
 public:
  // `logger` (may be null) must outlive the map.
  explicit RequestSequenceMap(Logger::iLogger* logger) : logger_(logger) {}
  RequestSequenceMap(const RequestSequenceMap&) = delete;
  RequestSequenceMap& operator=(const RequestSequenceMap&) = delete;

  // Keeps a handle of `request`. False (logged) when its sequence number is
  // already in the map or the request is null.
  bool AddOutstandingRequest(const LoginServerRequestPtr& request);
  // Takes out the entry of `sequence`; empty when there is none.
  LoginServerRequestPtr RemoveOutstandingRequest(uint32_t sequence);
  // Takes out the entry with the lowest sequence number; empty when none.
  LoginServerRequestPtr PopOutstandingRequest();
  // Takes out the entry with the lowest sequence number among those whose
  // time stamp is earlier than `expire`; empty when none.
  LoginServerRequestPtr RemoveExpiredRequest(int64_t expire);
  void Clear();

 private:
  Logger::iLogger* const logger_;
  GenThread::Win32Mutex lock_;
  std::map<uint32_t, LoginServerRequestPtr> requests_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_REQUEST_SEQUENCE_MAP_H_
