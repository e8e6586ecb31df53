/*
 * Builds, copies and rethrows the plug-in's errors without losing their dynamic class. Each class
 * overrides both Clone and Raise, because `new T(*this)` and `throw T(*this)` use the type written
 * there; a class that left one out would be cut down to its base. Copying an exception clones its
 * inner one, so a whole chain is copied. The system-error classes read the thread's last error
 * first and pass it to a second constructor, which adds the text.
 */
#include "plugin/exception.h"

#include <utility>

#include "plugin/window_system.h"

namespace Varnock {

Exception::Exception(std::string message) : message_(std::move(message)) {}

// Clone keeps the dynamic class of `inner`, and the copy lets `inner` be a local that ends before
// this object.
Exception::Exception(std::string message, const Exception& inner)
    : message_(std::move(message)), inner_(inner.Clone()) {}

Exception::Exception(const Exception& other)
    : message_(other.message_), inner_(other.inner_ ? other.inner_->Clone() : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    message_ = other.message_;
    // The clone is made before reset deletes the old inner exception, which matters when `other`
    // is that inner exception.
    inner_.reset(other.inner_ ? other.inner_->Clone() : nullptr);
  }
  return *this;
}

Exception::~Exception() = default;

Exception* Exception::Clone() const { return new Exception(*this); }
const std::string& Exception::Message() const { return message_; }
void Exception::Raise() const { throw Exception(*this); }

ArgumentException::ArgumentException(std::string parameter, std::string message)
    : Exception(std::move(message)), parameter_(std::move(parameter)) {}
Exception* ArgumentException::Clone() const { return new ArgumentException(*this); }
void ArgumentException::Raise() const { throw ArgumentException(*this); }

InvalidOperationException::InvalidOperationException(std::string message)
    : Exception(std::move(message)) {}
Exception* InvalidOperationException::Clone() const { return new InvalidOperationException(*this); }
void InvalidOperationException::Raise() const { throw InvalidOperationException(*this); }

OutOfMemoryError::OutOfMemoryError(std::string message) : Exception(std::move(message)) {}
Exception* OutOfMemoryError::Clone() const { return new OutOfMemoryError(*this); }
void OutOfMemoryError::Raise() const { throw OutOfMemoryError(*this); }

namespace NSIS {

NsisException::NsisException(std::string message, int32_t code)
    : Exception(std::move(message)), code_(code) {}
Exception* NsisException::Clone() const { return new NsisException(*this); }
void NsisException::Raise() const { throw NsisException(*this); }

}  // namespace NSIS

namespace Win32 {
namespace {

// Puts the system's text on a line of its own below the message. With no text or an empty one the
// message comes back unchanged, without a trailing line break.
std::string WithSystemText(const std::string& message, uint32_t code) {
  std::string text;
  if (WindowSystem::SystemErrorText(code, &text) && !text.empty()) {
    return message + "\n" + text;
  }
  return message;
}

}  // namespace

// The code is taken before the text is looked up: formatting the text is a
// system call of its own and may change the thread's last error.
Win32Exception::Win32Exception(const std::string& message)
    : Win32Exception(message, WindowSystem::LastError()) {}

Win32Exception::Win32Exception(const std::string& message, uint32_t error_code)
    : Exception(WithSystemText(message, error_code)), error_code_(error_code) {}

Exception* Win32Exception::Clone() const { return new Win32Exception(*this); }
void Win32Exception::Raise() const { throw Win32Exception(*this); }

namespace UI {

// Reads the code here and passes it down, so the last error is read just once on the way to the
// base.
WinUIException::WinUIException(const std::string& message)
    : WinUIException(message, WindowSystem::LastError()) {}
WinUIException::WinUIException(const std::string& message, uint32_t error_code)
    : Win32Exception(message, error_code) {}
Exception* WinUIException::Clone() const { return new WinUIException(*this); }
void WinUIException::Raise() const { throw WinUIException(*this); }

}  // namespace UI
}  // namespace Win32
}  // namespace Varnock
