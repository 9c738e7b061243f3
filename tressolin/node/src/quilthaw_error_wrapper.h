// The JavaScript class QuilthawError: `new QuilthawError(code, args)` gives an object with the
// read-only properties error, title, message, type and action of the catalogue entry of `code`, its
// message completed with the members of `args` that the entry names. The class carries the
// constant tables QuilthawError.Error (the 190 code names), .Type and .Action.
#ifndef TRESSOLIN_NODE_QUILTHAW_ERROR_WRAPPER_H
#define TRESSOLIN_NODE_QUILTHAW_ERROR_WRAPPER_H

#include <json/value.h>
#include <napi.h>

#include "bot_error.h"

namespace tressolin_node {

class QuilthawErrorWrapper {
 public:
  // Copies `error` and puts `arguments` into its message; throws when the message is not a valid
  // format or keeps an unfilled placeholder (see qhcoreutils::applyArguments).
  QuilthawErrorWrapper(qhcoreutils::BotError error, Json::Value arguments);

  // Makes the class and sets it on `exports` as "QuilthawError".
  static void Init(Napi::Env env, Napi::Object exports);

  qhcoreutils::BotError const& record() const { return error_; }

 private:
  static napi_value New(napi_env env, napi_callback_info info);
  static napi_value Get(napi_env env, napi_callback_info info);

  qhcoreutils::BotError error_;
};

}  // namespace tressolin_node

#endif  // TRESSOLIN_NODE_QUILTHAW_ERROR_WRAPPER_H
