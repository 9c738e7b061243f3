// The printer's API version: the dotted text of the handshake's "api_version" as a list of numbers,
// compared component by component; and the refusal of a method the printer's version lacks.
#ifndef TRESSOLIN_API_VERSION_H
#define TRESSOLIN_API_VERSION_H

#include <stdexcept>
#include <string>
#include <vector>

#include "tressolin/export.h"

namespace tressolin {

// what(): "Method unsupported: " followed by the text it was made from.
class TRESSOLIN_EXPORT MethodNotSupportedError : public std::runtime_error {
 public:
  explicit MethodNotSupportedError(std::string const& text);
};

// "1.10.0" gives {1, 10, 0}. Each piece is read with std::stoi (leading blanks, an optional sign,
// the longest run of digits; anything after it is ignored: "0-beta" is 0) and stored unsigned, so a
// negative piece wraps ("-1" is 4294967295). The empty text gives the empty list and a final "."
// adds nothing. An empty piece, one that does not start with a number, or one outside int's range
// (-2147483648..2147483647) throws std::runtime_error "VectorVersion: Bad version string: "
// followed by the whole text.
TRESSOLIN_EXPORT std::vector<unsigned> VectorVersion(std::string const& text);

// {1, 10, 0} gives "1.10.0"; the empty list the empty text.
TRESSOLIN_EXPORT std::string versionToString(std::vector<unsigned> const& version);

// True when `version` is at least `minimum`: the first differing component decides, and a version
// that is a prefix of the other is the lower ("1.8" is below "1.8.0"). An empty version passes no
// minimum that has a component.
TRESSOLIN_EXPORT bool versionAtLeast(std::vector<unsigned> const& version,
                                     std::vector<unsigned> const& minimum);

}  // namespace tressolin

#endif  // TRESSOLIN_API_VERSION_H
