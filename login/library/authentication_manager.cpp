/*
 * Holds one owned copy of the player's credential bytes and a small state machine that moves from
 * idle through authenticating to authenticated. State calls take the lock; the credential calls do
 * not, so their order is up to the callers. Old credential bytes are overwritten with zeros before
 * each free.
 */
#include "login/library/authentication_manager.h"

#include <cstring>

#include "foundation/memory_buffer.h"

AuthenticationManager::AuthenticationManager(Logger::iLogger* logger) : logger_(logger) {}

AuthenticationManager::~AuthenticationManager() { WipeCredentials(); }

void AuthenticationManager::WipeCredentials() {
  if (credentials_ == nullptr) return;
  // A password must not linger in freed memory.
  volatile uint8_t* bytes = credentials_->GetData();
  // Writing through the volatile pointer keeps the compiler from dropping these stores as dead
  // just before the delete.
  for (int64_t i = 0; bytes != nullptr && i < credentials_->GetSize(); ++i) bytes[i] = 0;
  delete credentials_;
  credentials_ = nullptr;
}

bool AuthenticationManager::SetCredentials(const void* bytes, uint16_t length) {
  if (bytes == nullptr || length == 0) return false;
  DataIO::DataMemoryBuffer* copy = new DataIO::DataMemoryBuffer(length);
  if (copy->GetData() == nullptr || copy->GetSize() != length) {
    delete copy;
    // An allocation failure also erases the old credentials, so GetCredentials() then returns
    // null.
    WipeCredentials();
    return false;
  }
  std::memcpy(copy->GetData(), bytes, length);
  // Wiping comes after the copy, so `bytes` may point into the old buffer.
  WipeCredentials();
  credentials_ = copy;
  return true;
}

DataIO::iMemoryBuffer* AuthenticationManager::GetCredentials() { return credentials_; }

bool AuthenticationManager::BeginAuthentication() {
  GenThread::AutoMutex lock(&lock_);
  if (state_ != kAuthenticationIdle) return false;
  state_ = kAuthenticating;
  return true;
}

bool AuthenticationManager::SetAuthenticated() {
  GenThread::AutoMutex lock(&lock_);
  if (state_ != kAuthenticating) return false;
  state_ = kAuthenticated;
  return true;
}

void AuthenticationManager::ResetState() {
  GenThread::AutoMutex lock(&lock_);
  state_ = kAuthenticationIdle;
}

int32_t AuthenticationManager::GetState() {
  GenThread::AutoMutex lock(&lock_);
  return state_;
}
