// The interfaces through which a slicing client reaches printable models without knowing how
// they are stored. Declarations only: every library that implements or calls them compiles the
// inline parts itself. Implementations are reached through dynamic_cast, so these types keep
// default visibility.
#ifndef GARVEL_SLICING_H
#define GARVEL_SLICING_H

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "garvel/export.h"
#include "garvel/limits.h"
#include "garvel/loop.h"

namespace garvel {

// One horizontal cut: the loops by material name, names ordered byte-wise.
class GARVEL_EXPORT ZSlice : public std::map<std::string, std::list<Loop>> {
 public:
  using std::map<std::string, std::list<Loop>>::map;

  // The material names in ascending order.
  std::vector<std::string> getMaterials() const {
    std::vector<std::string> names;
    names.reserve(size());
    for (auto const& entry : *this) names.push_back(entry.first);
    return names;
  }
};

// One model that can be cut at a height. Callers call prepareForSlicing before getLimits and
// getSlice; updateScale discards what it prepared.
class GARVEL_EXPORT Model {
 public:
  explicit Model(std::string name) : name_(std::move(name)) {}
  virtual ~Model() {}

  virtual void prepareForSlicing() = 0;
  // The empty box before the first prepareForSlicing.
  virtual Limits getLimits() const = 0;
  virtual bool isWatertight() const = 0;
  // One entry per material; an unprepared model gives no loops.
  virtual ZSlice getSlice(double z) = 0;
  virtual void updateScale(float x, float y, float z) = 0;

  std::string const& name() const { return name_; }

 protected:
  std::string name_;
};

// A set of models loaded from a file. The layout keeps its own references, so a plain pointer to
// a model stays valid while the layout lives.
class GARVEL_EXPORT Layout {
 public:
  virtual ~Layout() {}

  virtual bool loadLayout(std::string const& path) = 0;
  virtual std::vector<std::shared_ptr<Model>> getModels() const = 0;
};

}  // namespace garvel

#endif
