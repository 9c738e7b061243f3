// Move intake: moves and dwells become raw moves (split when long), which enter the block ring as
// blocks once it has room.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "acceleration_manager_impl.h"
#include "logging.h"
#include "machine/axis_name.h"

using acceleration::Block;
using acceleration::RawMove;

namespace {

// Longer commands are refused: splitting them into pieces whose ticks fit 32 bits would take
// unbounded work (about 115 days).
constexpr double kMaxCommandSeconds = 1e7;

bool Finite(float v) { return std::isfinite(v); }

// An upper bound of the time a move takes: the time at its plateau speed plus the time to reach
// that speed from rest and to stop again.
double EstimatedSeconds(const acceleration::AxisList<float>& d, float feedrate,
                        const BotSettings& s) {
  std::size_t dom = 0;
  for (std::size_t i = 1; i < d.size(); ++i)
    if (std::fabs(d[i]) > std::fabs(d[dom])) dom = i;
  const float L = std::fabs(d[dom]);
  if (L == 0) return 0;
  const auto plateau =
      AccelerationMath::GetAxisFeedrates(d, s.max_speed_mm_per_second, feedrate, s.hbot);
  const auto rates =
      AccelerationMath::GetAxisAccelerationRates(d, L, s.rate_mm_per_s_sq[dom], s.rate_mm_per_s_sq);
  const double P = plateau[dom], A = rates[dom];
  if (!(P > 0)) return std::numeric_limits<double>::infinity();
  return L / P + (A > 0 ? P / A : 0.0);
}

// Under settings that admit only proper retracts and restarts (any_axes off), a move must move
// exactly one toolhead axis; returns that axis, or logs why not and returns n (the axis count).
template <class Deltas>
std::size_t RetractAxis(const Deltas& deltas, std::size_t n, const BotSettings& s,
                        std::int32_t parser_index) {
  std::size_t moving[2] = {n, n};
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (deltas[i] != 0 && count++ < 2) moving[count - 1] = i;
  if (count == 0) {
    VLOG(error) << "Retract/restart does not move at parser index " << parser_index;
    return n;
  }
  if (count > 1) {
    VLOG(error) << "Retract/restart moves axes " << moving[0] << " and " << moving[1]
                << " at parser index " << parser_index;
    return n;
  }
  const std::size_t k = moving[0];
  if (k < 3 || k - 3 >= s.toolhead_axis_count) {
    VLOG(error) << "Retract/restart moves unexpected axis " << k << " at parser index "
                << parser_index;
    return n;
  }
  return k;
}

}  // namespace

double AccelerationManagerImpl::MaxPieceSeconds() const {
  const double period = default_settings ? default_settings->tick_period_s : 0;
  const double ticks =
      std::numeric_limits<std::uint32_t>::max() / (4.0 * converter->MaxTickScale());
  return std::floor(ticks) * period * 0.5;
}

machine::Error AccelerationManagerImpl::AddRawMoves() {
  while (!pending.empty()) {
    const machine::Error e = AddMovePrivate(pending.front());
    if (e != machine::kOk) return e;
    pending.pop_front();
  }
  return machine::kOk;
}

std::shared_ptr<const BotSettings> AccelerationManagerImpl::SettingsFromTags(
    const std::vector<Palvorin::ToolpathTag>& tags) const {
  std::shared_ptr<const BotSettings> chosen;
  Palvorin::ToolpathTag chosen_tag{};
  for (Palvorin::ToolpathTag tag : tags) {
    const auto it = tag_settings.find(tag);
    if (it == tag_settings.end()) continue;
    if (chosen) {
      VLOG(error) << "Move contains bead modes " << ToolpathTagToString(tag) << " and "
                  << ToolpathTagToString(chosen_tag);
      return nullptr;
    }
    chosen = it->second;
    chosen_tag = tag;
  }
  if (chosen) return chosen;
  return drain_mode ? drain_settings : default_settings;
}

machine::Error AccelerationManagerImpl::AddMove(const std::vector<float>& deltas, float feedrate,
                                                float edge, std::int32_t parser_index,
                                                std::uint16_t command_index,
                                                const std::vector<Palvorin::ToolpathTag>& tags) {
  machine::Error e = AddRawMoves();
  if (e != machine::kOk) return e;
  const auto settings = SettingsFromTags(tags);
  if (!settings) {
    VLOG(error) << "Could not determine bead mode settings at parser index " << parser_index;
    return machine::kJsonToolpathParseError;
  }
  // Refuse what would turn into undefined conversions or infinite times further down.
  if (deltas.size() != settings->axis_count) {
    VLOG(error) << "Move with " << deltas.size() << " axes on a machine with "
                << settings->axis_count << " at parser index " << parser_index;
    return machine::kJsonToolpathParseError;
  }
  bool moves = false, finite = Finite(feedrate) && Finite(edge), unsplittable = false;
  // The configuration may leave an axis unusable; only a move that moves it is refused.
  std::size_t unusable = deltas.size();
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    finite = finite && Finite(deltas[i]);
    if (deltas[i] != 0) {
      moves = true;
      if (settings->max_speed_change_mm_per_s[i] == 0) unsplittable = true;
      if (unusable == deltas.size() &&
          (!(settings->rate_mm_per_s_sq[i] > 0) || settings->steps_per_mm[i] == 0))
        unusable = i;
    }
  }
  if (!finite) {
    VLOG(error) << "Move with a non-finite delta or feedrate at parser index " << parser_index;
    return machine::kJsonToolpathParseError;
  }
  if (unusable != deltas.size()) {
    const std::size_t i = unusable;
    // Without acceleration its time would divide by zero; without steps nothing moves it, and its
    // position divides by the steps.
    const bool no_rate = !(settings->rate_mm_per_s_sq[i] > 0);
    VLOG(error) << "Move at parser index " << parser_index << " moves axis "
                << AxisNameToString(static_cast<machine::AxisName>(i)) << ", whose "
                << (no_rate ? "rate_mm_per_s_sq" : "steps_per_mm") << " is "
                << (no_rate ? settings->rate_mm_per_s_sq[i] : 0.0f);
    return machine::kJsonToolpathParseError;
  }
  // Checked here too, not only when the move enters the ring: with the ring full it would wait in
  // the pending queue and its refusal would come back for a later command.
  if (!settings->any_axes &&
      RetractAxis(deltas, deltas.size(), *settings, parser_index) == deltas.size())
    return machine::kJsonToolpathParseError;
  RawMove raw(acceleration::AxisList<float>::From(deltas), feedrate, edge, parser_index,
              command_index, settings);
  std::size_t pieces = 1;
  if (moves) {
    const double seconds = EstimatedSeconds(raw.deltas, feedrate, *settings);
    if (!(seconds <= kMaxCommandSeconds)) {
      VLOG(error) << "Move at parser index " << parser_index << " would take "
                  << (std::isfinite(seconds) ? std::to_string(seconds) + " s"
                                             : std::string("no finite time"));
      return machine::kJsonToolpathParseError;
    }
    const double piece = MaxPieceSeconds();
    if (piece > 0) pieces = static_cast<std::size_t>(std::max(1.0, std::ceil(seconds / piece)));
  }
  if (pieces > 1) {
    // Very slow moves go in equal pieces, so that no pack's tick count can pass 32 bits.
    RawMove piece = raw;
    for (std::size_t i = 0; i < raw.deltas.size(); ++i)
      piece.deltas[i] = raw.deltas[i] / float(pieces);
    for (std::size_t p = 0; p < pieces; ++p) {
      if (p + 1 == pieces)
        for (std::size_t i = 0; i < raw.deltas.size(); ++i)
          piece.deltas[i] = raw.deltas[i] - piece.deltas[i] * float(pieces - 1);
      piece.end_of_command = p + 1 == pieces;
      pending.push_back(piece);
    }
  } else if (drain_mode || unsplittable || settings->split_move_recursion_count == 0) {
    raw.end_of_command = true;
    pending.push_back(raw);
  } else {
    SplitAndAddRawMove(raw);
  }
  // Everything pending now belongs to this move (the first feed emptied the queue). A piece that
  // fails is this move's error: report it for this move and drop its pieces, so the next command is
  // not refused with it.
  e = AddRawMoves();
  if (e != machine::kOk && e != machine::kNotReady) {
    pending.clear();
    return e;
  }
  return machine::kOk;
}

void AccelerationManagerImpl::SplitAndAddRawMove(const RawMove& move) {
  float sum = 0;
  for (float d : move.deltas) sum += d * d;
  SplitAndAddRawMove(move, std::sqrt(sum), 0);
}

// Head, middle and tail: a long move becomes a head and a tail of the split distance around a
// middle that is split again, down to the recursion count. Written as a loop so that no depth can
// exhaust the stack; the tails are the heads again, appended from the pending moves in reverse.
void AccelerationManagerImpl::SplitAndAddRawMove(const RawMove& move, float length,
                                                 std::uint64_t depth) {
  if (!move.settings) {
    VLOG(error) << "Raw move has no attached settings";
    return;
  }
  const float D = move.settings->split_move_distance_mm;
  const std::uint64_t R = move.settings->split_move_recursion_count;
  const std::size_t first_head = pending.size();
  RawMove current = move;
  float L = length;
  std::uint64_t k = depth;
  for (;;) {
    // A middle that gets no shorter (a split distance of 0 or less, or one below the float
    // resolution of the length) would only shed the same head level after level until the
    // recursion count, which may be 2^64: it stays whole, as at the deepest level.
    const float middle = L - D - D;
    if (k >= R || D >= L || !(middle < L)) {
      current.end_of_command = k == 0;
      pending.push_back(current);
      break;
    }
    if (L <= 3 * D) {
      RawMove first = current, second = current;
      for (std::size_t i = 0; i < current.deltas.size(); ++i) {
        first.deltas[i] = current.deltas[i] * 0.5f;
        second.deltas[i] = current.deltas[i] - first.deltas[i];
      }
      first.end_of_command = false;
      second.end_of_command = k == 0;
      pending.push_back(first);
      pending.push_back(second);
      break;
    }
    const float r = D / L;
    RawMove head = current;
    for (std::size_t i = 0; i < current.deltas.size(); ++i) {
      head.deltas[i] = current.deltas[i] * r;
      current.deltas[i] = current.deltas[i] - head.deltas[i] - head.deltas[i];
    }
    head.end_of_command = false;
    pending.push_back(head);
    L = middle;
    ++k;
  }
  // Head j was cut at depth depth + j; only the outermost tail closes the command.
  const std::size_t heads = static_cast<std::size_t>(k - depth);
  for (std::size_t j = heads; j-- > 0;) {
    RawMove tail = pending[first_head + j];  // a copy: appending may move the storage
    tail.end_of_command = depth + j == 0;
    pending.push_back(std::move(tail));
  }
}

machine::Error AccelerationManagerImpl::AddDelay(float seconds, std::int32_t parser_index,
                                                 std::uint16_t command_index) {
  if (seconds < 0) return machine::kOk;
  if (!(seconds <= kMaxCommandSeconds)) {
    VLOG(error) << "Delay of " << seconds << " s refused at parser index " << parser_index;
    return machine::kJsonToolpathParseError;
  }
  if (!default_settings) {
    VLOG(error) << "Could not determine bead mode settings at parser index " << parser_index;
    return machine::kJsonToolpathParseError;
  }
  machine::Error e = AddRawMoves();
  if (e != machine::kOk) return e;
  // Long dwells go in pieces whose tick counts fit 32 bits.
  const double piece = MaxPieceSeconds();
  double left = seconds;
  do {
    const float part = static_cast<float>(piece > 0 ? std::min(left, piece) : left);
    pending.push_back(acceleration::RawMove(default_settings->axis_count, acceleration::kDelay,
                                            part, parser_index, command_index, default_settings));
    left -= part;
  } while (left > 0);
  AddRawMoves();
  return machine::kOk;
}

machine::Error AccelerationManagerImpl::AddMovePrivate(const RawMove& raw) {
  if (ring.full()) {
    VTELEM(debug) << "acceleration buffer is full";
    return machine::kNotReady;
  }
  Block block(raw.deltas.size());
  block.settings = raw.settings;
  if (raw.move_type == acceleration::kDelay) {
    GetDelayBlock(raw, block);
  } else {
    const machine::Error e = GetRealMoveBlock(raw, block);
    if (e == machine::kZeroLengthMove) return machine::kOk;
    if (e != machine::kOk) return e;
  }
  ring.push_front(std::move(block));
  if (acceleration_on) LookAhead();
  return machine::kOk;
}

machine::Error AccelerationManagerImpl::GetDelayBlock(const RawMove& raw, Block& block) {
  block.initialize_delay_block(raw.parser_index, raw.command_index, raw.delay_seconds);
  return machine::kOk;
}

machine::Error AccelerationManagerImpl::GetRealMoveBlock(const RawMove& raw, Block& block) {
  if (!raw.settings) {
    VLOG(error) << "Raw move has no attached settings";
    return machine::kMachineDriverFailure;
  }
  const BotSettings& s = *raw.settings;
  const std::size_t n = raw.deltas.size();
  acceleration::AxisList<float> deltas = raw.deltas;
  float feedrate = raw.feedrate;
  if (!s.any_axes) {
    // A retract or restart moves exactly one toolhead axis, by the configured distance and rate.
    const std::size_t k = RetractAxis(deltas, n, s, raw.parser_index);
    if (k == n) return machine::kJsonToolpathParseError;
    deltas[k] = s.retract_dist[k - 3];
    feedrate = s.max_speed_mm_per_second[k];
  }
  // Feed back a share of the position error and the distance of dropped moves, on the axes this
  // move moves; a move that stays below every drop threshold is dropped into the carry.
  const double g = static_cast<double>(0.5f / static_cast<float>(default_settings->buffer_size));
  acceleration::AxisList<float> adjusted = deltas;
  bool significant = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (deltas[i] == 0) continue;
    adjusted[i] += static_cast<float>(position_error[i] * g + dropped_carry[i]);
    if (std::fabs(adjusted[i]) >= s.drop_threshold[i]) significant = true;
  }
  if (!significant) {
    for (std::size_t i = 0; i < n; ++i) dropped_carry[i] += raw.deltas[i];
    return machine::kZeroLengthMove;
  }
  bool all_zero = true;
  for (float v : adjusted) all_zero = all_zero && v == 0;
  if (all_zero) return machine::kZeroLengthMove;

  block.initialize(s.max_speed_mm_per_second, s.rate_mm_per_s_sq, adjusted, feedrate,
                   raw.distance_to_edge, raw.end_of_command, s.hbot, raw.parser_index,
                   raw.command_index);
  for (std::size_t i = 0; i < n; ++i) {
    block.commanded_distance[i] = static_cast<float>(dropped_carry[i] + raw.deltas[i]);
    dropped_carry[i] = 0;
  }
  if (drain_mode) {
    block.start_junction_speed = block.end_junction_speed = 0;
  } else {
    block.end_junction_speed = block.plateau_speeds[block.dominant_axis];
    block.start_junction_speed = ring.empty() ? 0.0f : block.end_junction_speed;
    // A block that starts from rest ends no faster than it can accelerate to within its length:
    // look-ahead never applies the end limit to the oldest block of the ring, and nothing ever
    // raises a start speed, so this is the only place where the first block's end gets limited.
    if (ring.empty()) LimitEndSpeed(block);
  }
  return machine::kOk;
}
