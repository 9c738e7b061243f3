/*
 * Wraps a native discovery record in a JavaScript object that owns a copy of it. Native code
 * enters through NewInstance, which passes the record's address in a tagged External to the
 * class's constructor, where New copies it; scripts reach the same constructor and get an empty
 * record. New gives each object its accessor properties, all served by one getter and one setter
 * that learn from the callback data which field is meant. recordOf leads back from a JavaScript
 * value to the record for other native code.
 */
#include "printer_info_wrapper.h"

#include <memory>

#include "class_support.h"
#include "conversions.h"
#include "errors.h"
#include "module_data.h"

namespace tressolin_node {
namespace {

constexpr napi_type_tag kTag = {0x3f9b0c2e5d184a77ULL, 0xb46e21d09c7f5a13ULL};
// Tags the External through which NewInstance hands a record to the constructor, so no other
// External (another addon's) is ever read as a record.
constexpr napi_type_tag kRecordTag = {0x5c0e7a91d2b34f08ULL, 0x81f6d3a0e7c29b54ULL};

// Travels as the data pointer of each accessor and is cast back in fieldOf. Uid is 0 and so
// travels as a null pointer, which is a valid value here and must not be read as missing data.
enum class Field : std::uintptr_t { Uid, Address, Name, ConnType, Info };

struct Property {
  char const* name;
  Field field;
};
// The table order is the order in which the properties are defined on each object. A new entry
// also needs a case in both Get and Set.
constexpr Property kProperties[] = {
    {"uid", Field::Uid},           {"address", Field::Address}, {"name", Field::Name},
    {"connType", Field::ConnType}, {"info", Field::Info},
};

Field fieldOf(Napi::CallbackInfo const& info) {
  return static_cast<Field>(reinterpret_cast<std::uintptr_t>(info.Data()));
}

}  // namespace

void PrinterInfoWrapper::Init(Napi::Env env, Napi::Object exports) {
  napi_value cls = nullptr;
  // Defined with no members, because New puts the accessors on each object instead of on the
  // prototype.
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, "PrinterInfo", NAPI_AUTO_LENGTH, &New,
                                                   nullptr, 0, nullptr, &cls));
  moduleData(env).printerInfo = Napi::Persistent(Napi::Function(env, cls));
  exports.Set("PrinterInfo", Napi::Value(env, cls));
}

Napi::Object PrinterInfoWrapper::NewInstance(Napi::Env env, tressolin::PrinterInfo const& record) {
  // Holds the caller's address, not a copy. That suffices because New copies the record before
  // this function returns; the const_cast only satisfies the External's type, and nothing writes
  // through it.
  auto external = Napi::External<tressolin::PrinterInfo>::New(
      env, const_cast<tressolin::PrinterInfo*>(&record));
  // Without the tag New would ignore the External and silently build an empty record, so a failure
  // to set it is thrown.
  if (napi_type_tag_object(env, external, &kRecordTag) != napi_ok) throw Napi::Error::New(env);
  return moduleData(env).printerInfo.New({external});
}

// The reference points into the wrapper owned by the JavaScript object, so a caller that needs the
// record beyond the current call must copy it.
tressolin::PrinterInfo const& PrinterInfoWrapper::recordOf(Napi::Value value) {
  return unwrapNative<PrinterInfoWrapper>(value.Env(), value, kTag, "PrinterInfo").record_;
}

napi_value PrinterInfoWrapper::New(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    if (!isConstructCall(info)) return moduleData(info.Env()).printerInfo.New({});
    auto native = std::make_unique<PrinterInfoWrapper>(tressolin::PrinterInfo{});
    bool fromNative = false;
    // The order matters: the tag is looked up only on an External, and the data is read only if
    // the tag matches. Any other argument, as in new PrinterInfo("x"), leaves the record empty.
    if (info[0].IsExternal() &&
        napi_check_object_type_tag(env, info[0], &kRecordTag, &fromNative) == napi_ok &&
        fromNative) {
      native->record_ = *info[0].As<Napi::External<tressolin::PrinterInfo>>().Data();
    }
    Napi::Object self = info.This().As<Napi::Object>();
    std::vector<napi_property_descriptor> properties;
    // As a property made by plain assignment is: enumerable and configurable (an application may
    // wrap or stub it); the setter stands for writable.
    for (Property const& property : kProperties) {
      // Own enumerable properties are what Object.keys and JSON.stringify see; accessors on the
      // prototype would be left out.
      properties.push_back({property.name, nullptr, nullptr, &Get, &Set, nullptr,
                            napi_property_attributes(napi_enumerable | napi_configurable),
                            reinterpret_cast<void*>(property.field)});
    }
    NAPI_THROW_IF_FAILED(
        env, napi_define_properties(env, self, properties.size(), properties.data()), nullptr);
    // Ownership passes on only here, after the last step that can throw before it; until then the
    // unique_ptr frees the record on failure.
    bindNative(info.Env(), self, std::move(native), kTag);
    return self;
  });
}

napi_value PrinterInfoWrapper::Get(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    tressolin::PrinterInfo const& record = recordOf(info.This());
    switch (fieldOf(info)) {
      case Field::Uid:
        return cppToJsType(info.Env(), record.uid);
      case Field::Address:
        return cppToJsType(info.Env(), record.address);
      case Field::Name:
        return cppToJsType(info.Env(), record.machineName);
      case Field::ConnType:
        return cppToJsType(info.Env(),
                           tressolin::PrinterInfo::connTypeToString(record.connectionType));
      case Field::Info:
        return cppToJsType(info.Env(), record.info);
    }
    // Not reached for the five values in kProperties, whose cases all return.
    return nullptr;
  });
}

napi_value PrinterInfoWrapper::Set(napi_env env, napi_callback_info cbinfo) {
  return guarded(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    // Unwrapped directly rather than through recordOf, which gives const access only.
    tressolin::PrinterInfo& record =
        unwrapNative<PrinterInfoWrapper>(info.Env(), info.This(), kTag, "PrinterInfo").record_;
    // Each value is converted before the record changes, so a failed conversion changes nothing.
    switch (fieldOf(info)) {
      case Field::Uid:
        record.uid = toText(info[0]);
        break;
      case Field::Address:
        record.address = toText(info[0]);
        break;
      case Field::Name:
        record.machineName = toText(info[0]);
        break;
      case Field::ConnType:
        record.connectionType = tressolin::PrinterInfo::connTypeFromString(toText(info[0]));
        break;
      case Field::Info:
        record.info = toJson(info[0]);
        break;
    }
    // JavaScript discards what a setter returns, so no value is made.
    return nullptr;
  });
}

}  // namespace tressolin_node
