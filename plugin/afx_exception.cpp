/*
 * Hands out the text of carried exceptions through one copy rule. Each GetErrorMessage picks its
 * text, and CopyMessage truncates, terminates and reports whether there was any.
 */
#include "plugin/afx_exception.h"

#include <cstring>
#include <utility>

CException::~CException() = default;

bool CException::GetErrorMessage(char* buffer, unsigned size, unsigned* help_context) const {
  return CopyMessage(std::string(), buffer, size, help_context);
}

bool CException::CopyMessage(const std::string& text, char* buffer, unsigned size,
                             unsigned* help_context) {
  if (help_context != nullptr) *help_context = 0;
  if (buffer != nullptr && size > 0) {
    // The check above keeps size - 1 from wrapping. With size 4, "abcdef" is stored as "abc" and a
    // NUL.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  // Tells whether text exists, not whether it fitted: a null buffer or a cut message still gives
  // true.
  return !text.empty();
}

namespace Varnock {
namespace MFC {

CWrappedException::CWrappedException(const Varnock::Exception& carried)
    : carried_(carried.Clone()) {}

bool CWrappedException::GetErrorMessage(char* buffer, unsigned size, unsigned* help_context) const {
  return CopyMessage(carried_->Message(), buffer, size, help_context);
}

CStdException::CStdException(std::exception_ptr carried, std::string what)
    : carried_(std::move(carried)), what_(std::move(what)) {}

bool CStdException::GetErrorMessage(char* buffer, unsigned size, unsigned* help_context) const {
  return CopyMessage(what_, buffer, size, help_context);
}

// Keeps the carried exception's dynamic type; the pointer must not be null.
void CStdException::Rethrow() const { std::rethrow_exception(carried_); }

}  // namespace MFC
}  // namespace Varnock
