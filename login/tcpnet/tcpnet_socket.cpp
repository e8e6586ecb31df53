/*
 * Compares a stopwatch with a budget that StartSlice sets, so StartSlice must come before
 * SliceLeft; the object owns the stopwatch.
 */
#include "login/tcpnet/tcpnet_socket.h"

namespace {
constexpr int64_t kSliceMs = 10;
}

TCPNETSocket::TCPNETSocket() : sliceTimer_(Clock::CreateWin32Timer()) {}

TCPNETSocket::~TCPNETSocket() { delete sliceTimer_; }

void TCPNETSocket::StartSlice() {
  sliceTimer_->Reset();
  sliceBudget_ = kSliceMs;
  sliceTimer_->Start();
}

bool TCPNETSocket::SliceLeft() { return sliceTimer_->Elapsed() < sliceBudget_; }
