// velomarate: runs a toolpath through the motion planner from the command line and writes the
// print's duration (--time), a check of the planner's output (--fast-test, --benchmark) or the
// visualisation log (the default). Results go to the standard output (or the --output file), the
// tool's own messages to the standard error. Exit status 0 on success, 1 on any failure, a result
// that did not reach the standard output among them.
#include <json/json.h>
#include <unistd.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "durando/acceleration_simulator.h"
#include "machine_config_merge.h"
#include "safefile/replacement_stream.h"
#include "safefile/source_file.h"
#include "safefile/standard_output.h"
#include "tracklet/json_toolpath_parser.h"

namespace po = boost::program_options;

namespace {

// Far above any machine configuration, as the estimator's own bound.
constexpr std::uint64_t kMaxConfigBytes = std::uint64_t(16) << 20;

const char kVersion[] = "1.1.0";

struct LogLevelWrapper {
  boost::log::trivial::severity_level level = boost::log::trivial::error;
};

// The option library's value hook for --log: exactly one word of the table, given once.
void validate(boost::any& value, const std::vector<std::string>& words, LogLevelWrapper*, int) {
  po::validators::check_first_occurrence(value);
  const std::string& word = po::validators::get_single_string(words);
  static const struct {
    const char* word;
    boost::log::trivial::severity_level level;
  } kLevels[] = {{"trace", boost::log::trivial::trace}, {"debug", boost::log::trivial::debug},
                 {"info", boost::log::trivial::info},   {"warning", boost::log::trivial::warning},
                 {"error", boost::log::trivial::error}, {"fatal", boost::log::trivial::fatal}};
  for (const auto& l : kLevels)
    if (word == l.word) {
      LogLevelWrapper w;
      w.level = l.level;
      value = w;
      return;
    }
  throw po::validation_error(po::validation_error::invalid_option_value);
}

void parse_arguments(int argc, char** argv, std::string& config_path, std::string& input_path,
                     std::string& output_path, bool& time, bool& fast_test, bool& benchmark,
                     bool& real_world_time, bool& update_extruder_params,
                     LogLevelWrapper& log_level, bool& sequence_index) {
  class NoInputError : public std::runtime_error {
   public:
    NoInputError() : std::runtime_error("no input file specified") {}
  };
  try {
    po::options_description visible("Options", 80, 40);
    visible.add_options()("help,h", "Write this help message and exit\n")(
        "version,v", "Write out the Semantic Version of this program\n")(
        "config,c", po::value<std::string>(&config_path)->required(),
        "Configuration file in JSON format\n")(
        "update-extruder-params", po::bool_switch(&update_extruder_params),
        "Modify settings based on attached extruder parameters")(
        "time,t", po::bool_switch(&time),
        "Write the time taken by the print in seconds instead of a visualization log\n")(
        "fast-test,f", po::bool_switch(&fast_test),
        "Run some fast sanity checks on acceleration output instead of a visualization log\n")(
        "benchmark,b", po::bool_switch(&benchmark),
        "Run in benchmark mode to quantify how badly we arefailing our fast sanity checks :(\n")(
        "real-world-time", po::bool_switch(&real_world_time),
        "When computing the total time, take into account the slower frequency of the toolhead "
        "clock. Only "
        "useful with --time\n")(
        "output,o", po::value<std::string>(&output_path),
        "Write output to this file rather than stdout. Use \"-\" to specify stdout\n")(
        "log,l", po::value<LogLevelWrapper>(&log_level),
        "Select logging level. Supported levels are trace, debug, info, warning, error, fatal\n")(
        "sequence-index,s", po::bool_switch(&sequence_index),
        "Write the sequence index to the log. Only useful if not using --time.\n");
    po::options_description hidden;
    hidden.add_options()("input", po::value<std::string>(&input_path));
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("input", 1);

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    if (vm.count("help")) {
      std::cout << "Usage: velomarate [OPTIONS] input\n" << visible << "\n";
      std::exit(0);
    }
    if (vm.count("version")) {
      std::cout << kVersion << "\n";
      std::exit(0);
    }
    po::notify(vm);
    if (!vm.count("input")) throw NoInputError();
  } catch (const po::error& e) {
    std::cerr << "Command line option error: " << e.what() << "\n";
    std::exit(1);
  } catch (const NoInputError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    std::exit(1);
  } catch (const std::exception& e) {
    std::cerr << "Unexpected exception: " << e.what() << "\n";
    std::exit(1);
  }
}

// The --output file: an unnamed file beside its final name, put in place only when the run
// succeeds, so a failed or killed run never leaves a partial result over an earlier good one, nor
// anything beside it. A FIFO there is waited for, as any program waits for its reader.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : path_(path) {
    try {
      stream_ =
          std::make_shared<safefile::ReplacementStream>(path, safefile::InPlace::WaitForReader);
    } catch (const std::system_error& e) {
      Fail(e);
    }
  }
  std::shared_ptr<std::ostream> stream() const { return stream_; }
  // Call after the simulation released the stream (its last lines are written at release).
  void Commit() {
    try {
      stream_->commit();
    } catch (const std::system_error& e) {
      Fail(e);
    }
    stream_.reset();
  }

 private:
  [[noreturn]] void Fail(const std::system_error& e) const {
    throw std::runtime_error("Cannot write output file: " + path_ + ": " + e.code().message());
  }

  std::string path_;
  std::shared_ptr<safefile::ReplacementStream> stream_;
};

int main_detail(int argc, char** argv) {
  std::string config_path, input_path, output_path;
  bool time = false, fast_test = false, benchmark = false, real_world_time = false,
       update_extruder_params = false, sequence_index = false;
  LogLevelWrapper log_level;
  parse_arguments(argc, argv, config_path, input_path, output_path, time, fast_test, benchmark,
                  real_world_time, update_extruder_params, log_level, sequence_index);

  namespace expr = boost::log::expressions;
  // Log records go to the standard error, so they never mix with the result on the standard output
  // (the logging library's default output is the standard output).
  {
    using Backend = boost::log::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(expr::stream << "[" << boost::log::trivial::severity << "] "
                                     << expr::attr<std::string>("Channel") << ": "
                                     << expr::smessage);
    boost::log::core::get()->add_sink(sink);
  }
  boost::log::core::get()->set_filter(
      expr::has_attr<boost::log::trivial::severity_level>("Severity") &&
      expr::attr<boost::log::trivial::severity_level>("Severity") >= log_level.level &&
      expr::has_attr<std::string>("Channel") &&
      expr::attr<std::string>("Channel") != std::string("telemetry"));

  // A program waits for its inputs as long as their writers take (a FIFO's writer too, yet to
  // come), but a machine configuration is never larger than a few kilobytes: /dev/zero is refused.
  Quilthaw::SetToolpathStallLimitMs(0);
  Json::Value config;
  {
    std::string text;
    try {
      text =
          safefile::readWholeFile(config_path, kMaxConfigBytes, {std::chrono::milliseconds(0), {}});
    } catch (std::system_error const&) {
      throw std::runtime_error("Error parsing json file: " + config_path);
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &config, &errors))
      throw std::runtime_error("Error parsing json file: " + config_path);
  }
  if (update_extruder_params) munge_machine_config(config);

  std::unique_ptr<OutputFile> file;
  std::shared_ptr<std::ostream> output;
  // A time is printed only for a run that succeeded: the estimate is written when the simulation
  // ends, also after a failure, so it is held back until the run is known to be complete.
  std::shared_ptr<std::ostringstream> held_time;
  if (!output_path.empty() && output_path != "-") {
    file = std::make_unique<OutputFile>(output_path);
    output = file->stream();
  } else if (time) {
    held_time = std::make_shared<std::ostringstream>();
    output = held_time;
  }
  if (time)
    AccelerationSimulator::CalculateTimeEstimate(config, input_path, std::move(output),
                                                 real_world_time);
  else if (fast_test || benchmark)
    AccelerationSimulator::DoTest(config, input_path, std::move(output), benchmark);
  else
    AccelerationSimulator::DoLog(config, input_path, std::move(output), sequence_index);
  if (file) file->Commit();
  if (held_time) std::cout << held_time->str() << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Also checks the runs that parse_arguments ends itself (help, version).
  safefile::watchStandardOutput("velomarate", 1);
  int status = 1;
  try {
    status = main_detail(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "The following exception occurred: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "The following exception occurred: unknown failure\n";
  }
  return safefile::finishStandardOutput(status);
}
