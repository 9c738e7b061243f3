// The tests' call table (generated from the catalogue table): wire name -> a call of that method
// through the printer's gated method object, arguments from a JSON object (a present key is a given
// argument), by the flat call operator or the record, the result handed back as JSON.
#ifndef TRESSOLIN_TESTS_CALL_TABLE_H
#define TRESSOLIN_TESTS_CALL_TABLE_H

#include <json/value.h>

#include <boost/thread/future.hpp>
#include <functional>
#include <map>
#include <string>

#include "tressolin/printer.h"

using CallFunction =
    std::function<boost::future<Json::Value>(tressolin::Printer&, Json::Value const&, bool flat)>;

std::map<std::string, CallFunction> const& callTable();

#endif
