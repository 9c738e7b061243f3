// A planner on a capturing transceiver whose stepper conversion also keeps every move pack, so
// tests can check the legs in mm and s as well as the records the transceiver got.
#ifndef ACCELERATION_TESTS_PLANNER_HARNESS_H_
#define ACCELERATION_TESTS_PLANNER_HARNESS_H_

#include <memory>
#include <vector>

#include "acceleration/acceleration_manager.h"
#include "acceleration_manager_impl.h"
#include "stepper_conversions.h"
#include "test_transceiver.h"
#include "test_util.h"

class PackCapture : public StepperConversions {
 public:
  explicit PackCapture(std::shared_ptr<AbstractTransceiverV2> t)
      : StepperConversions(std::move(t)) {}
  void Move(const acceleration::MovePack& pack, double* out) override {
    packs.push_back(pack);
    StepperConversions::Move(pack, out);
  }
  std::vector<acceleration::MovePack> packs;
};

struct Harness {
  explicit Harness(const Json::Value& config, machine::Error expected = machine::kOk) {
    transceiver = std::make_shared<CapturingTransceiver>();
    capture = std::make_shared<PackCapture>(transceiver);
    planner = std::make_unique<AccelerationManager>(std::shared_ptr<StepperConversions>(capture));
    loaded = planner->LoadSettings(config);
    (void)expected;
    transceiver->SetTickTimes(planner->GetTickTimes().size(), planner->GetTickTimes());
    planner->Initialize();
  }
  AccelerationManagerImpl& impl() { return planner->Impl(); }

  // Offers a move until the ring takes it, as the time estimator does.
  machine::Error Move(const std::vector<float>& d, float feed, std::int32_t index = -1,
                      std::vector<Palvorin::ToolpathTag> tags = {}) {
    machine::Error e;
    int guard = 0;
    do {
      e = planner->AddMove(d, feed, 0.0f, index, 0, tags);
      if (e == machine::kNotReady) planner->Iterate();
    } while (e == machine::kNotReady && ++guard < 1000);
    return e;
  }
  machine::Error Drain() {
    planner->ToggleExpendBuffer(true);
    machine::Error e = machine::kOk;
    for (int guard = 0; !planner->BufferIsEmpty() && guard < 100000; ++guard) {
      e = planner->Iterate();
      if (e != machine::kOk) return e;
    }
    return e;
  }
  // Duration of everything sent, from the packs' ticks.
  double Seconds() const {
    double ticks = 0;
    for (const auto& p : capture->packs) ticks += p.ticks;
    return ticks * planner->Impl().default_settings->tick_period_s;
  }

  std::shared_ptr<CapturingTransceiver> transceiver;
  std::shared_ptr<PackCapture> capture;
  std::unique_ptr<AccelerationManager> planner;
  machine::Error loaded;
};

#endif  // ACCELERATION_TESTS_PLANNER_HARNESS_H_
