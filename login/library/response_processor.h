// What the network manager hands finished responses to: the request
// processor. Called on the thread that drives the login services.
#ifndef TRELVAN_LOGIN_LIBRARY_RESPONSE_PROCESSOR_H_
#define TRELVAN_LOGIN_LIBRARY_RESPONSE_PROCESSOR_H_

#include "login/library/login_response.h"

class IResponseProcessor {
 public:
  virtual ~IResponseProcessor();
  // Every response that is neither an open-connection, a close-connection
  // nor an unanswered CONNECT answer. False for a null response or one of
  // a type it does not know (dropped).
  virtual bool ProcessResponse(const LoginServerResponsePtr& response) = 0;
};

#endif  // TRELVAN_LOGIN_LIBRARY_RESPONSE_PROCESSOR_H_
