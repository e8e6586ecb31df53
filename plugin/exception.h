// The plug-in's exception family: every failure inside the plug-in travels
// as one of these until the frame turns it into the installer's error
// triple. Objects are plain values; use one from one thread at a time.
#ifndef SARNIC_EXCEPTION_H_
#define SARNIC_EXCEPTION_H_

#include <cstdint>
#include <memory>
#include <string>

namespace Varnock {

class Exception {
 public:
  explicit Exception(std::string message);
  // `inner` is cloned.
  Exception(std::string message, const Exception& inner);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  virtual ~Exception();

  // A heap copy of the same dynamic class; the caller owns it.
  virtual Exception* Clone() const;
  virtual const std::string& Message() const;
  // Throws a copy of this object as its own dynamic class.
  [[noreturn]] virtual void Raise() const;

  const Exception* Inner() const { return inner_.get(); }

 private:
  std::string message_;
  std::unique_ptr<Exception> inner_;
};

class ArgumentException : public Exception {
 public:
  ArgumentException(std::string parameter, std::string message);
  Exception* Clone() const override;
  [[noreturn]] void Raise() const override;
  const std::string& Parameter() const { return parameter_; }

 private:
  std::string parameter_;
};

class InvalidOperationException : public Exception {
 public:
  explicit InvalidOperationException(std::string message);
  Exception* Clone() const override;
  [[noreturn]] void Raise() const override;
};

class OutOfMemoryError : public Exception {
 public:
  explicit OutOfMemoryError(std::string message);
  Exception* Clone() const override;
  [[noreturn]] void Raise() const override;
};

namespace NSIS {

// A failure the installer script tells apart by its code.
class NsisException : public Exception {
 public:
  NsisException(std::string message, int32_t code);
  Exception* Clone() const override;
  [[noreturn]] void Raise() const override;
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

}  // namespace NSIS

namespace Win32 {

// A failed system call: the message gets the system's text for the
// thread's last error, taken when the exception is made.
class Win32Exception : public Exception {
 public:
  explicit Win32Exception(const std::string& message);
  Exception* Clone() const override;
  [[noreturn]] void Raise() const override;
  uint32_t ErrorCode() const { return error_code_; }

 protected:
  Win32Exception(const std::string& message, uint32_t error_code);

 private:
  uint32_t error_code_;
};

namespace UI {

class WinUIException : public Win32Exception {
 public:
  explicit WinUIException(const std::string& message);
  Exception* Clone() const override;
  [[noreturn]] void Raise() const override;

 private:
  WinUIException(const std::string& message, uint32_t error_code);
};

}  // namespace UI
}  // namespace Win32
}  // namespace Varnock

#endif  // SARNIC_EXCEPTION_H_
