// File transfers and a camera frame against the simulated printer: uploads a local file with
// progress, downloads it back and compares the bytes, then asks for one camera frame (a raw YUYV
// 640x480 image, encoded to JPEG by the printer object) and saves it.
//
// Usage: tressolin_transfer_demo FILE OUTPUT-FOLDER
#include <json/json.h>

#include <boost/thread/future.hpp>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "printer_sim/sim_process.h"
#include "tressolin/printer.h"

namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives an
// empty string, just as an empty file does.
std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tressolin_transfer_demo FILE OUTPUT-FOLDER\n";
    return 2;
  }
  std::string const source = argv[1], folder = argv[2];
  try {
    // Outlives the printer object's local pointer, because locals are destroyed in reverse order.
    printer_sim::SimProcess sim;
    std::shared_ptr<tressolin::Printer> printer =
        tressolin::Printer::createNoAuth(sim.address()).get();
    std::cout << "Simulated printer at " << sim.address() << "\n";

    std::string const bytes = readFile(source);
    std::cout << "Put(1, " << source << ", \"/usb/demo.palvorin\", 1024 bytes per block): progress";
    printer
        ->Put(1, source, "/usb/demo.palvorin", 1024ul,
              tressolin::Printer::PutMethod::Progress(
                  [](int const&& percent) { std::cout << " " << percent; }))
        .get();
    Json::Value stored = sim.command("files")["files"]["/usb/demo.palvorin"];
    // std::hex stays in force on the stream, so the length is written before it and std::dec
    // restores decimal for the later sizes.
    std::cout << "\n  the printer holds " << stored["length"].asUInt() << " bytes, CRC-32 0x"
              << std::hex << stored["crc32"].asUInt() << std::dec << "\n";

    std::string const back = folder + "/downloaded.palvorin";
    // Waiting here matters: the file is read back on the next line and must be complete by then.
    printer->Get("/usb/demo.palvorin", back, 1024).get();
    // Compares length and content; the result also decides the exit code, so a mismatch returns 1
    // without an exception.
    bool same = readFile(back) == bytes;
    std::cout << "Get(\"/usb/demo.palvorin\", " << back << ") -> " << readFile(back).size()
              << " bytes, " << (same ? "identical to the upload" : "DIFFERENT from the upload")
              << "\n";

    boost::promise<std::vector<std::uint8_t>> frame;
    bool first = true;
    // Set before the frame is requested, so that an early frame is not missed. The lambda holds
    // references to two locals, which must live as long as it can be called.
    printer->setCameraFrameNotification([&frame, &first](std::vector<std::uint8_t>&& jpeg) {
      // Only the first frame fulfils the promise; a second set_value would throw, so later frames
      // are dropped.
      if (first) frame.set_value(std::move(jpeg));
      first = false;
    });
    Json::Value camera(Json::objectValue);
    camera["camera"]["format"] = "yuyv";
    camera["camera"]["width"] = 640;
    camera["camera"]["height"] = 480;
    sim.command("set", camera);
    std::cout << "RequestCameraFrame() -> " << std::boolalpha << printer->RequestCameraFrame().get()
              << "\n";
    // The request's own result does not carry the image; the JPEG comes through the callback, and
    // this waits for it.
    std::vector<std::uint8_t> jpeg = frame.get_future().get();
    printer->unsetCameraFrameNotification();
    std::string const image = folder + "/frame.jpg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the message below.
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<char const*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    // YUYV takes two bytes per pixel: 640 * 480 * 2 = 614400 bytes before encoding.
    std::cout << "  a 640x480 YUYV frame (" << 640 * 480 * 2 << " bytes) arrived as a "
              << jpeg.size() << "-byte JPEG, saved as " << image << "\n";
    return same ? 0 : 1;
  } catch (std::exception const& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
}
