/*
 * Frees wrapped objects that the collector has taken, without waiting for their finalizers. An
 * object enters the list when it reports native memory and leaves it on reporting zero; growth
 * adds to a tally that decides when a sweep is worth its cost. A sweep nulls the object in the
 * shared record, so the finalizer that comes later frees only the record and its reference.
 */
#include "adapter.h"

#include <utility>
#include <vector>

namespace nodekolv_addon {

NativeHolders::~NativeHolders() {
  // A finalizer that runs after this must not reach back into the destroyed list.
  for (WrapRecord* record : records_) record->holders = nullptr;
  if (collected_ != nullptr) napi_delete_reference(env_, collected_);
}

void NativeHolders::list(WrapRecord* record) {
  records_.insert(record);
  record->holders = this;
}

void NativeHolders::unlist(WrapRecord* record) {
  records_.erase(record);
  record->holders = nullptr;
}

bool NativeHolders::collectedSinceLastLook(napi_env env) const {
  // With no mark yet, the first look counts as due; it then makes the mark.
  if (collected_ == nullptr) return true;
  napi_value value = nullptr;
  return napi_get_reference_value(env, collected_, &value) == napi_ok && value == nullptr;
}

void NativeHolders::sweep(napi_env env) {
  // With 1000 objects listed, the tally must reach 32 MiB + 1000 * 4 KiB = 37,650,432 bytes.
  if (grown_ < kSweepAfterBytes + kSweepBytesPerObject * static_cast<std::int64_t>(records_.size()))
    return;
  // Until the collector has run, a construction pays only for this look.
  napi_handle_scope scope = nullptr;
  // Reading a live reference makes a handle, which would keep the mark alive until its scope
  // closes.
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  bool const collected = collectedSinceLastLook(env);
  napi_close_handle_scope(env, scope);
  if (!collected) return;
  std::vector<WrapRecord*> taken;
  taken.reserve(records_.size());  // nothing below throws while the scope is open
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  // The mark for the next look: an object that nothing holds.
  napi_value mark = nullptr;
  napi_ref next = nullptr;
  if (napi_create_object(env, &mark) == napi_ok &&
      napi_create_reference(env, mark, 0, &next) == napi_ok) {
    if (collected_ != nullptr) napi_delete_reference(env, collected_);
    collected_ = next;
    env_ = env;
    grown_ = 0;
    // Only gathered here, because unlist() erases from the set being walked.
    for (WrapRecord* record : records_) {
      napi_value value = nullptr;
      if (napi_get_reference_value(env, record->self, &value) == napi_ok && value == nullptr)
        taken.push_back(record);
    }
  }
  napi_close_handle_scope(env, scope);
  std::int64_t given = 0;
  for (WrapRecord* record : taken) {
    unlist(record);
    given += record->object->reportedBytes();
    delete std::exchange(record->object, nullptr);
  }
  std::int64_t ignored = 0;
  if (given != 0) napi_adjust_external_memory(env, -given, &ignored);
}

void WrappedObject::reportExternalBytes(Napi::Env env, std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes == externalBytes_) return;
  std::int64_t const change = bytes - externalBytes_;
  Napi::MemoryManagement::AdjustExternalMemory(env, change);
  externalBytes_ = bytes;
  if (record_ == nullptr) return;
  NativeHolders& holders = moduleData(env).holders;
  if (bytes == 0) {
    holders.unlist(record_);
    return;
  }
  if (record_->holders == nullptr) holders.list(record_);
  // Growing from 8 to 20 MiB adds 12 MiB to the tally; shrinking adds nothing.
  holders.grew(change > 0 ? change : 0);
  // The collector may have run just now, told of this memory.
  holders.sweep(env);
}

}  // namespace nodekolv_addon
