/*
 * A value type around an optional name: copies are deep, and comparison treats all invalid objects
 * as one value that sorts before every valid name.
 */
#include "tressolin/machine_name.h"

namespace tressolin {

struct MachineName::Private {
  std::string name;
  bool valid = false;
};

MachineName::MachineName() : d_(new Private) {}

// Any text makes the object valid, even an empty one.
MachineName::MachineName(std::string const& name) : d_(new Private{name, true}) {}

MachineName::MachineName(MachineName const& other) : d_(new Private(*other.d_)) {}

MachineName& MachineName::operator=(MachineName const& other) {
  if (this != &other) *d_ = *other.d_;
  return *this;
}

MachineName::~MachineName() = default;

bool MachineName::valid() const { return d_->valid; }

std::string const& MachineName::name() const { return d_->name; }

bool MachineName::operator==(MachineName const& other) const {
  if (d_->valid != other.d_->valid) return false;
  return !d_->valid || d_->name == other.d_->name;
}

bool MachineName::operator<(MachineName const& other) const {
  // An invalid left side is less only when the right one is valid, so two invalid objects are
  // equivalent, as in operator==.
  if (!d_->valid) return other.d_->valid;
  if (!other.d_->valid) return false;
  // std::char_traits<char> compares as unsigned char, so bytes above 0x7f order last.
  return d_->name < other.d_->name;
}

}  // namespace tressolin
