// Bezier curves of degree up to 32 over plane or space control points, sampled at equal
// parameter steps. Runs on the caller's thread; no shared state.
#ifndef GARVEL_BEZIER_H
#define GARVEL_BEZIER_H

#include <boost/throw_exception.hpp>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "garvel/export.h"
#include "garvel/vector.h"

namespace garvel {

template <typename T>
class BezierCurveBase {
 public:
  // The allowance by which the accumulated sampling parameter may pass 1 (spelled so, as callers
  // know it).
  static constexpr double TOLOERANCE = 0.00001;
  static constexpr unsigned int kMaxDegree = 32;

  BezierCurveBase() { _populateFactorialTable(); }
  virtual ~BezierCurveBase() = default;

  void setControlPoints(std::vector<T> const& points) {
    if (&points != &control_points_) control_points_ = points;
  }
  std::vector<T> controlPoints() const { return control_points_; }
  void setResolution(unsigned int steps) { resolution_ = steps; }
  unsigned int resolution() const { return resolution_; }
  // The number of control points minus one; 0 with none.
  unsigned int degree() const {
    return control_points_.empty() ? 0 : static_cast<unsigned int>(control_points_.size() - 1);
  }

  // n! for n <= 32; throws std::runtime_error above.
  double _factorial(unsigned int n) const {
    if (n > kMaxDegree)
      boost::throw_exception(
          std::runtime_error("BezierCurveBase::_factorial Exception:n is greater than 32"));
    return factorials_[n];
  }
  // k > n wraps around in n - k and throws.
  double _computeBinomialCoefficient(unsigned int n, unsigned int k) const {
    double const fn = _factorial(n);
    double const fk = _factorial(k);
    double const fnk = _factorial(n - k);
    return fn / (fnk * fk);
  }
  double _computeBernsteinBasis(unsigned int n, unsigned int i, double t) const {
    double const a = (t == 0 && i == 0) ? 1.0 : std::pow(t, static_cast<double>(i));
    double const b = (n - i == 0 && t == 1) ? 1.0 : std::pow(1 - t, static_cast<double>(n - i));
    double const fn = _factorial(n);
    double const fi = _factorial(i);
    double const fni = _factorial(n - i);
    return a * (fn / (fni * fi)) * b;
  }
  std::vector<double> _computeAllBernsteinBasis(unsigned int n, double t) const {
    std::vector<double> basis;
    basis.reserve(static_cast<std::size_t>(n) + 1);
    for (unsigned int i = 0; i <= n; ++i) {
      double const a = (t == 0 && i == 0) ? 1.0 : std::pow(t, static_cast<double>(i));
      double const b = (n - i == 0 && t == 1) ? 1.0 : std::pow(1 - t, static_cast<double>(n - i));
      basis.push_back(b * (a * (_factorial(n) / (_factorial(i) * _factorial(n - i)))));
    }
    return basis;
  }
  void _populateFactorialTable() {
    factorials_[0] = 1;
    for (unsigned int k = 1; k <= kMaxDegree; ++k) factorials_[k] = factorials_[k - 1] * k;
  }

  // resolution() + 1 points for the parameters 0, 1/r, ..., 1. Empty without control points and
  // for a degree above 32 (never throws for that).
  virtual std::vector<T> generateCurve() const = 0;

 protected:
  std::vector<T> sample() const {
    std::vector<T> result;
    if (control_points_.empty()) return result;
    try {
      unsigned int const n = degree();
      double const limit = 1 + TOLOERANCE;
      double const step = 1 / static_cast<double>(resolution_);
      double t = 0;
      do {
        std::vector<double> const basis = _computeAllBernsteinBasis(n, t);
        T p;
        for (unsigned int i = 0; i <= n; ++i) p = p + basis[i] * control_points_[i];
        result.push_back(p);
        t = t + step;
      } while (t <= limit);
    } catch (std::runtime_error const&) {
      result.clear();
    }
    return result;
  }

  std::vector<T> control_points_;
  unsigned int resolution_ = 10;
  double factorials_[kMaxDegree + 1];
};

class GARVEL_EXPORT BezierCurve2D : public BezierCurveBase<Vector2> {
 public:
  BezierCurve2D() { _populateFactorialTable(); }
  std::vector<Vector2> generateCurve() const override { return sample(); }
};

class GARVEL_EXPORT BezierCurve3D : public BezierCurveBase<Vector3> {
 public:
  BezierCurve3D() { _populateFactorialTable(); }
  std::vector<Vector3> generateCurve() const override { return sample(); }
};

}  // namespace garvel

#endif
