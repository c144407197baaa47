/*
 * Keeps both function pointers of the triple non-null from construction on, so that Call and
 * Rotate in the header can jump through them unchecked.
 */
#include "engine/scanner/OrvCallback.h"

int TOrvCallbackEx::NoCallback(OrvCallbackEx_Context_s* /*context*/, uint32_t /*code*/, moxptr_t /*argument*/) {
  return 0;
}

int TOrvCallbackEx::NoRotate(OrvCallbackEx_Context_s* /*context*/, moxptr_t /*argument*/) { return 0; }

TOrvCallbackEx::TOrvCallbackEx() : callback_(&NoCallback), rotate_(&NoRotate), context_(nullptr) {}

TOrvCallbackEx::TOrvCallbackEx(TOrvCallback callback, TOrvCallback_Rotate rotate, OrvCallbackEx_Context_s* context) {
  Set(callback, rotate, context);
}

TOrvCallback_Rotate TOrvCallbackEx::Set(TOrvCallback callback, TOrvCallback_Rotate rotate,
                                        OrvCallbackEx_Context_s* context) {
  // Each null is replaced on its own: Set(f, nullptr, c) keeps f and c and pairs them with
  // NoRotate.
  callback_ = callback != nullptr ? callback : &NoCallback;
  rotate_ = rotate != nullptr ? rotate : &NoRotate;
  context_ = context;
  return rotate_;
}
