/*
 * Compares status records and merges partial reports into one. Both functions list the fields by
 * hand, so a new field must be added to each.
 */
#include "engine/patch_status.h"

using namespace PatchClient;

bool PatchStatus::equals(const PatchStatus& other) const {
  return state == other.state && errorCode == other.errorCode &&
         overallTotal == other.overallTotal && overallDone == other.overallDone &&
         stepTotal == other.stepTotal && stepDone == other.stepDone && text1 == other.text1 &&
         text2 == other.text2 && text3 == other.text3 && detail == other.detail &&
         rate == other.rate && credentialsNeeded == other.credentialsNeeded;
}

void PatchStatus::merge(const PatchStatus& from, uint64_t mask) {
  // A field whose bit is clear keeps its old value: mask 0x188 replaces text2, stepTotal and
  // stepDone and leaves the rest.
  if (mask & kFieldState) state = from.state;
  if (mask & kFieldErrorCode) errorCode = from.errorCode;
  if (mask & kFieldText1) text1 = from.text1;
  if (mask & kFieldText2) text2 = from.text2;
  if (mask & kFieldText3) text3 = from.text3;
  // No bit stands for detail, so the whole mask is compared; one missing bit keeps the old count.
  if (IsFullReport(mask)) detail = from.detail;
  if (mask & kFieldOverallTotal) overallTotal = from.overallTotal;
  if (mask & kFieldOverallDone) overallDone = from.overallDone;
  if (mask & kFieldStepTotal) stepTotal = from.stepTotal;
  if (mask & kFieldStepDone) stepDone = from.stepDone;
  if (mask & kFieldRate) rate = from.rate;
  if (mask & kFieldCredentialsNeeded) credentialsNeeded = from.credentialsNeeded;
}
