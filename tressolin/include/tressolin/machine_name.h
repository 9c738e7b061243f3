// A printer's machine name that may also be absent. An absent name is invalid; a present one is
// valid, even when its text is empty. A plain value: copy it freely, no shared state.
#ifndef TRESSOLIN_MACHINE_NAME_H
#define TRESSOLIN_MACHINE_NAME_H

#include <memory>
#include <string>

#include "tressolin/export.h"

namespace tressolin {

class TRESSOLIN_EXPORT MachineName {
 public:
  MachineName();                                  // invalid, empty name
  explicit MachineName(std::string const& name);  // valid
  MachineName(MachineName const& other);
  MachineName& operator=(MachineName const& other);
  ~MachineName();

  bool valid() const;
  std::string const& name() const;  // empty for an invalid value

  // Two invalid values are equal; a valid one never equals an invalid one; valid values compare
  // their names byte for byte.
  bool operator==(MachineName const& other) const;
  bool operator!=(MachineName const& other) const { return !(*this == other); }
  // Invalid values order before valid ones (and not before each other); valid values order by
  // name, bytes compared as unsigned, a prefix first.
  bool operator<(MachineName const& other) const;

 private:
  struct TRESSOLIN_HIDDEN Private;
  std::unique_ptr<Private> d_;
};

}  // namespace tressolin

#endif  // TRESSOLIN_MACHINE_NAME_H
