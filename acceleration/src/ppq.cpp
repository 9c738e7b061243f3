// The post-processing queue between the ring and the steppers: deferred blocks (retracts and
// restarts) get their pack once both neighbours' packs are known, packs become ready in stream
// order (melt flow runs then), concurrent retracts merge with the travel up to their restart, and
// ready packs leave oldest first. Index 0 of ppq is the newest entry.
#include <cmath>

#include "acceleration_manager_impl.h"
#include "logging.h"

using acceleration::AxisList;
using acceleration::AxisMove;
using acceleration::MovePack;

AxisList<float> PackBoundarySpeeds(const std::shared_ptr<MovePack>& pack, bool first) {
  return PackBoundarySpeeds(pack.get(), first);
}

AxisList<float> PackBoundarySpeeds(const MovePack* pack, bool first) {
  AxisList<float> speeds;
  if (!pack) return speeds;
  speeds.resize(pack->moves.size());
  for (std::size_t i = 0; i < pack->moves.size(); ++i) {
    const auto& legs = pack->moves[i];
    if (!legs.empty()) speeds[i] = first ? legs.front().start_speed : legs.back().end_speed;
  }
  return speeds;
}

void LimitJunctionSpeed(float& speed, const JunctionLimit& limit, float neighbour, float ratio,
                        float length) {
  const Q14 N(neighbour);
  Q14 m = limit.AllowedChange(N);
  // Where this block is the faster side, the change must also be allowed at its own speed.
  const Q14 m_own = limit.AllowedChange(abs(length > 0 ? N + m : N - m));
  if (m_own < m) m = m_own;
  Q14 e;
  if (length > 0) {
    e = N + m;
    if (e < Q14()) e = Q14();
  } else {
    e = N - m;
    if (e > Q14() && length < 0) e = Q14();
  }
  e = abs(e);
  const Q14 c(speed * ratio);
  if (e < c) speed = e.ToFloat() / ratio;
}

void AccelerationManagerImpl::FixImpulses(PPQEntry& entry, const AxisList<float>& prev,
                                          const AxisList<float>& next) {
  acceleration::Block& b = entry.blocks.front();
  const BotSettings& s = *b.settings;
  if (prev.empty()) b.start_junction_speed = 0;
  if (next.empty()) b.end_junction_speed = 0;
  for (std::size_t i = 0; i < s.axis_count && i < b.direction_ratios.size(); ++i) {
    if (b.direction_ratios[i] == 0) continue;
    const JunctionLimit& L = s.solver_limits[i];
    if (i < prev.size())
      LimitJunctionSpeed(b.start_junction_speed, L, prev[i], b.direction_ratios[i],
                         b.move_lengths[i]);
    if (i < next.size())
      LimitJunctionSpeed(b.end_junction_speed, L, next[i], b.direction_ratios[i],
                         b.move_lengths[i]);
  }
  if (b.start_junction_speed > b.end_junction_speed && !b.can_reach_any_speed) {
    const std::size_t d = b.dominant_axis;
    const float v = AccelerationMath::ReachableSpeed(b.end_junction_speed, b.acceleration_rates[d],
                                                     b.move_lengths[d]);
    if (b.start_junction_speed > v) b.start_junction_speed = v;
  }
  entry.pack = MakePack(GetMoveTrapezoid(b));
}

std::shared_ptr<MovePack> AccelerationManagerImpl::MakePack(MovePack&& value) {
  if (spare_packs.empty()) return std::make_shared<MovePack>(std::move(value));
  std::shared_ptr<MovePack> pack = std::move(spare_packs.back());
  spare_packs.pop_back();
  *pack = std::move(value);
  return pack;
}

void AccelerationManagerImpl::RecyclePack(std::shared_ptr<MovePack>& pack) {
  // A few spares cover the steady state (one pack leaves, one is made); more would only hold
  // memory.
  constexpr std::size_t kSparePacks = 8;
  if (pack && pack.use_count() == 1 && spare_packs.size() < kSparePacks) {
    pack->settings.reset();
    spare_packs.push_back(std::move(pack));
  }
  pack.reset();
}

void AccelerationManagerImpl::MarkReady(PPQEntry& entry) {
  entry.ready = true;
  if (!entry.pack) return;
  const auto& s = entry.pack->settings;
  if (s && s->melt_flow && s->adjust_extrusion) {
    AdjustExtrusionSpeeds(*entry.pack);
  } else {
    for (auto& state : melt_states) state.clear();
  }
}

void AccelerationManagerImpl::PPQProcess() {
  const std::size_t n = ppq.size();
  // The packs as the scan found them. An entry gets a pack during the scan only when it had none,
  // so a pointer seen here stays valid for the whole scan.
  std::vector<const MovePack*>& seen = ppq_seen;
  seen.assign(n, nullptr);
  const std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pending_entry = kNone;
  auto newer_pack = [&](std::size_t q) { return q == 0 ? nullptr : seen[q - 1]; };
  for (std::size_t i = 0; i < n; ++i) {
    PPQEntry& p = ppq[i];
    seen[i] = p.pack.get();
    if (pending_entry != kNone) {
      FixImpulses(ppq[pending_entry], PackBoundarySpeeds(p.pack, false),
                  PackBoundarySpeeds(newer_pack(pending_entry), true));
      pending_entry = kNone;
    }
    if (!p.ready && !p.pack && !p.blocks.empty() && !(i == 0 && !ring.empty())) {
      if (p.blocks.front().settings->melt_flow)
        FixImpulses(p, {}, {});
      else
        pending_entry = i;
    }
  }
  if (pending_entry != kNone)
    FixImpulses(ppq[pending_entry], {}, PackBoundarySpeeds(newer_pack(pending_entry), true));

  // Second pass, oldest first.
  for (std::size_t i = ppq.size(); i-- > 0;) {
    PPQEntry& e = ppq[i];
    if (!e.pack || e.ready) continue;
    if (e.pack->settings && e.pack->settings->concurrent_retract && !ring.empty()) {
      std::size_t at = i;
      if (!ConcurScan(at)) return;
      i = at;  // go on with the entry just newer than where the scan left off
      continue;
    }
    MarkReady(e);
  }
}

namespace {

bool HasLegsFrom(const MovePack& pack, std::size_t first_axis, std::size_t end_axis) {
  for (std::size_t a = first_axis; a < pack.moves.size() && a < end_axis; ++a)
    if (!pack.moves[a].empty()) return true;
  return false;
}

}  // namespace

bool AccelerationManagerImpl::ConcurScan(std::size_t& index) {
  const std::size_t e = index;
  // Scratch kept between calls (a retract waits for its restart over many calls), emptied on every
  // return so that no pack stays shared and every dropped pack can be reused.
  std::vector<std::shared_ptr<MovePack>>& packs = concur_packs;
  struct Clear {
    std::vector<std::shared_ptr<MovePack>>& v;
    ~Clear() { v.clear(); }
  } clear_packs{packs};
  packs.clear();
  // A retract whose restart does not come within a ring's worth of entries is released unmerged,
  // so the queue cannot grow without bound waiting for it.
  const std::size_t limit =
      std::max<std::size_t>(default_settings ? default_settings->buffer_size : 32, 16) + 2;
  std::size_t z = e;
  for (std::size_t x = e;; --x) {
    PPQEntry& entry = ppq[x];
    if (!entry.pack) return false;
    packs.push_back(entry.pack);
    if (entry.pack->settings && entry.pack->settings->concurrent_restart) {
      z = x;
      break;
    }
    if (x != e && HasLegsFrom(*entry.pack, 3, acceleration::kMaxAxes)) {
      // A middle move that extrudes: release the retract and the moves before it unmerged.
      for (std::size_t y = e; y > x; --y) MarkReady(ppq[y]);
      index = x + 1;
      return true;
    }
    if (packs.size() > limit) {
      MarkReady(ppq[e]);
      return true;
    }
    if (x == 0) return false;  // passed the front: wait for more entries
  }

  MovePack& first = *packs.front();
  const MovePack& last = *packs.back();
  const BotSettings& s = *first.settings;
  // The merge carries only extruder motion of the retract and restart; one that also moves x, y or
  // z goes out unmerged rather than losing that motion.
  std::uint64_t mid = 0;
  for (std::size_t j = 1; j + 1 < packs.size(); ++j) mid += packs[j]->ticks;
  if (HasLegsFrom(first, 0, 3) || HasLegsFrom(last, 0, 3) || packs.size() < 2 ||
      mid + first.ticks + last.ticks > 0x7FFFFFFFu) {
    for (std::size_t y = e; y > z; --y) MarkReady(ppq[y]);
    index = z + 1;
    return true;
  }
  const float p = static_cast<float>(s.tick_period_s);
  std::size_t axes = 0;
  for (const auto& pk : packs) axes = std::max(axes, pk->moves.size());
  bool moving[acceleration::kMaxAxes] = {};
  axes = std::min(axes, acceleration::kMaxAxes);
  for (const auto& pk : packs)
    for (std::size_t a = 0; a < pk->moves.size() && a < axes; ++a)
      if (!pk->moves[a].empty()) moving[a] = true;
  std::size_t k = 0;
  for (std::size_t a = 3; a < axes; ++a)
    if (moving[a]) {
      k = a - 3;
      break;
    }
  if (k >= s.toolhead_axis_count) k = 0;
  const std::int64_t off = k < s.concurrent_offset_ticks.size() ? s.concurrent_offset_ticks[k] : 0;
  const std::int64_t RR = std::int64_t(first.ticks) + last.ticks;
  const std::int64_t a = std::int64_t(mid) + off - RR;
  const std::int64_t pad = std::max<std::int64_t>(a, 0);
  const std::int64_t lead = off + std::max<std::int64_t>(-a, 0);
  auto wait = [p](std::int64_t ticks) {
    return AxisMove{0, 0, 0, static_cast<float>(ticks) * p,
                    static_cast<std::uint32_t>(std::max<std::int64_t>(ticks, 0))};
  };
  acceleration::AxisList<acceleration::Legs> merged(axes);
  for (std::size_t ax = 0; ax < axes; ++ax) {
    if (!moving[ax]) continue;
    auto& out = merged[ax];
    auto legs_of = [ax](const MovePack& pk) -> const acceleration::Legs* {
      return ax < pk.moves.size() && !pk.moves[ax].empty() ? &pk.moves[ax] : nullptr;
    };
    if (ax < 3) {
      if (lead != 0) out.push_back(wait(lead));
      for (std::size_t j = 1; j + 1 < packs.size(); ++j) {
        if (const auto* l = legs_of(*packs[j]))
          out.insert(out.end(), l->begin(), l->end());
        else
          out.push_back(wait(packs[j]->ticks));
      }
    } else {
      if (const auto* l = legs_of(first))
        out.insert(out.end(), l->begin(), l->end());
      else
        out.push_back(wait(first.ticks));
      if (pad != 0) out.push_back(wait(pad));
      if (const auto* l = legs_of(last))
        out.insert(out.end(), l->begin(), l->end());
      else
        out.push_back(wait(last.ticks));
    }
  }
  first.moves = std::move(merged);
  first.ticks = static_cast<std::uint32_t>(pad + RR);
  const std::shared_ptr<MovePack> merged_pack = packs.front();
  packs.clear();
  std::vector<acceleration::Block>& collected = concur_blocks;
  collected.clear();
  for (std::size_t y = e; y > z; --y) {
    PPQEntry& entry = ppq[y];
    RecyclePack(entry.pack);
    MarkReady(entry);
    for (auto& b : entry.blocks) collected.push_back(std::move(b));
    entry.blocks.clear();
  }
  PPQEntry& restart = ppq[z];
  restart.pack = merged_pack;
  MarkReady(restart);
  restart.blocks.insert(restart.blocks.begin(), collected.begin(), collected.end());
  collected.clear();
  index = z;
  return true;
}

machine::Error AccelerationManagerImpl::PPQPopMoves() {
  PPQEntry held;
  while (!ppq.empty() && ppq.back().blocks.empty()) {
    if (ppq.back().pack) {
      RecyclePack(held.pack);
      held.pack = std::move(ppq.back().pack);
      held.ready = ppq.back().ready;
    }
    ppq.pop_back();
  }
  machine::Error result = machine::kOk;
  while (!ppq.empty() && ppq.back().ready) {
    PPQEntry& b = ppq.back();
    if (!b.pack) {
      ppq.pop_back();
      continue;
    }
    if (conversions->BufferIsFull(b.pack->suspend_time_s > 0)) {
      result = machine::kNotReady;
      break;
    }
    double out[3] = {0, 0, 0};
    conversions->Move(*b.pack, out);
    for (const auto& block : b.blocks)
      for (std::size_t i = 0; i < 3 && i < block.commanded_distance.size(); ++i)
        out[i] -= block.commanded_distance[i];
    for (std::size_t i = 0; i < 3 && i < position_error.size(); ++i) position_error[i] -= out[i];
    RecyclePack(held.pack);
    held.pack = std::move(b.pack);
    held.ready = b.ready;
    ppq.pop_back();
  }
  if (held.pack && (!ppq.empty() || !ring.empty()))
    ppq.push_back(std::move(held));
  else
    RecyclePack(held.pack);
  return result;
}
