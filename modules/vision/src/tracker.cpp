/*
 * Carries object ids from one frame's detections to the next. Process finds or creates the
 * stream's tracker and hands it the detections; Update then predicts each track's box, pairs boxes
 * with predictions, refreshes the matched tracks, ages or drops the others, and starts new ones
 * from the boxes left over. The track list, frame number and next id live on between calls, so
 * frames must arrive in stream order.
 */
#include "tracker.h"

#include <ordalo/frames/detections.h>
#include <ordalo/frames/module.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_module.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assignment.h"
#include "kalman_box.h"
#include "vision_common.h"

namespace ordalo {
namespace vision {

namespace {

BoxF ToBoxF(const frames::Box& box) {
  return BoxF{static_cast<double>(box.x), static_cast<double>(box.y),
              static_cast<double>(box.width), static_cast<double>(box.height)};
}

}  // namespace

// Three index spaces meet here: r counts the usable boxes, usable[r] points into found.boxes, and
// c points into tracks_. id_of and age_of are kept by box index, matched by track index.
frames::Detections BoxTracker::Update(const frames::Detections& found) {
  // Counts calls, not time: a record with no boxes still ages every track.
  const int64_t frame = frame_++;
  const bool sort = options_.algorithm == TrackerAlgorithm::kSort;
  for (Track& track : tracks_) {
    // Each filter advances once per call, matched or not, so a missed track's prediction moves on
    // with the frames; without sort it waits at the last matched box.
    if (sort) {
      track.filter.Predict();
      track.prediction = track.filter.Box();
    } else {
      track.prediction = track.last;
    }
  }

  // The detections that can be tracked, and their overlap with each
  // prediction where the pair may match at all (0 where it may not).
  std::vector<int> usable;
  for (size_t i = 0; i < found.boxes.size(); ++i) {
    if (found.boxes[i].width > 0 && found.boxes[i].height > 0) {
      usable.push_back(static_cast<int>(i));
    }
  }
  const int rows = static_cast<int>(usable.size());
  const int cols = static_cast<int>(tracks_.size());
  std::vector<double> weight(static_cast<size_t>(rows) * cols, 0.0);
  for (int r = 0; r < rows; ++r) {
    const frames::Box& box = found.boxes[usable[r]];
    const BoxF where = ToBoxF(box);
    for (int c = 0; c < cols; ++c) {
      const Track& track = tracks_[c];
      if (options_.per_class && (box.class_id != track.class_id || box.label != track.label)) {
        continue;
      }
      const double overlap = IoU(where, track.prediction);
      // Weight 0 marks a forbidden pair, so even an iou_threshold of 0 demands some real overlap.
      if (overlap > 0.0 && overlap >= options_.iou_threshold) {
        weight[static_cast<size_t>(r) * cols + c] = overlap;
      }
    }
  }
  // The assignment with the greatest total overlap; pairs that may not match
  // weigh nothing, so it never gives up an allowed pair for one of them.
  std::vector<double> cost(weight.size());
  // Negated so that the least cost is the greatest overlap. If box 0 overlaps tracks A and B by
  // 0.6 and 0.5, and box 1 only A by 0.5, the best total is 0.5 + 0.5 = 1.0, not 0.6 with box 1
  // left over.
  std::transform(weight.begin(), weight.end(), cost.begin(), [](double w) { return -w; });
  const std::vector<int> assigned = SolveAssignment(cost, rows, cols);

  std::vector<int64_t> id_of(found.boxes.size(), -1);
  std::vector<int> age_of(found.boxes.size(), 0);
  std::vector<char> matched(tracks_.size(), 0);
  std::vector<int> unmatched;
  for (int r = 0; r < rows; ++r) {
    const int c = assigned[r];
    // An assigned column may still be a forbidden pair, so the weight is checked as well.
    if (c < 0 || weight[static_cast<size_t>(r) * cols + c] <= 0.0) {
      unmatched.push_back(usable[r]);
      continue;
    }
    Track& track = tracks_[c];
    const BoxF where = ToBoxF(found.boxes[usable[r]]);
    matched[c] = 1;
    track.misses = 0;
    track.last = where;
    if (sort) track.filter.Update(where);
    // The streak grows only while the track has no id. With min_hits 3, an object first seen in
    // frame 10 has streak 1, then 2 in frame 11, and gets its id in frame 12 with age 12 - 10 = 2.
    if (track.id < 0 && ++track.streak >= options_.min_hits) track.id = next_id_++;
    if (track.id >= 0) {
      id_of[usable[r]] = track.id;
      age_of[usable[r]] = static_cast<int>(frame - track.first_frame);
    }
  }
  // Tracks not seen in this frame age, and end once past max_age; one not yet
  // reported starts its streak again.
  std::vector<Track> kept;
  kept.reserve(tracks_.size() + unmatched.size());
  for (size_t c = 0; c < tracks_.size(); ++c) {
    Track& track = tracks_[c];
    if (!matched[c]) {
      ++track.misses;
      // first_frame stays, so an age reported later still counts from the first sighting, gaps
      // included.
      if (track.id < 0) track.streak = 0;
      // With max_age 0 the first miss ends the track.
      if (track.misses > options_.max_age) continue;
    }
    kept.push_back(std::move(track));
  }
  tracks_ = std::move(kept);
  // New tracks join only now: matched has one entry per old track, and the ageing loop would index
  // past its end for them.
  for (int i : unmatched) {
    const frames::Box& box = found.boxes[i];
    tracks_.emplace_back(box, ToBoxF(box), frame);
    Track& track = tracks_.back();
    track.streak = 1;
    // The first sighting is itself a hit, so min_hits 1 reports the box at once, with age 0.
    if (options_.min_hits <= 1) {
      track.id = next_id_++;
      id_of[i] = track.id;
    }
  }

  frames::Detections tracked;
  tracked.frame_width = found.frame_width;
  tracked.frame_height = found.frame_height;
  for (size_t i = 0; i < found.boxes.size(); ++i) {
    if (id_of[i] < 0) continue;
    frames::Box box = found.boxes[i];
    box.track_id = id_of[i];
    box.track_age = age_of[i];
    tracked.boxes.push_back(std::move(box));
  }
  return tracked;
}

class Tracker : public frames::ContractModule {
 public:
  explicit Tracker(const std::string& name) : ContractModule(name, kLogCategory) {
    contract()
        .Describe("Follows the detections of each stream across frames: stable track ids.")
        .Reads(frames::kDetections, "frames without detections pass untouched and age no track")
        .Writes(frames::kTracks, "the detections of reported tracks, with track id and age");
    contract().Choice("algorithm", "iou: the last box predicts; sort: a Kalman filter does",
                      &options_.algorithm,
                      {{"iou", TrackerAlgorithm::kIou}, {"sort", TrackerAlgorithm::kSort}});
    contract()
        .Param("iou_threshold", "least overlap of a detection with a track's prediction",
               &options_.iou_threshold)
        .Range(0.0, 1.0);
    contract()
        .Param("max_age", "frames a track survives without a detection", &options_.max_age)
        .Range(0, 1000000);
    contract()
        .Param("min_hits", "frames in a row a new track is seen before it is reported",
               &options_.min_hits)
        .Range(1, 1000000);
    contract().Param("per_class", "match only detections and tracks of the same class and label",
                     &options_.per_class);
  }

  int Process(std::shared_ptr<ODFrameInfo> frame) override {
    const frames::Detections* found = frames::kDetections.Find(*frame);
    if (found == nullptr) return 0;
    // A second tracker on the same frames would find its own record taken.
    if (frames::kTracks.Has(*frame)) {
      LOGE(VISION) << "[" << GetName() << "]: frame " << frame->timestamp << " of stream ["
                   << frame->stream_id << "] already has tracks";
      return -1;
    }
    std::unique_ptr<BoxTracker>& tracker = state_[frame->stream_id];
    // The tracker copies the options, which Open has set by the time a stream's first frame
    // arrives.
    if (!tracker) tracker = std::make_unique<BoxTracker>(options_);
    frames::kTracks.Put(*frame, tracker->Update(*found));
    return 0;
  }

 private:
  // The contract's members: written by Open only, before any Process.
  TrackerOptions options_;
  // Each stream's tracks; they end with the stream, and its ids start again at 1.
  frames::PerStream<std::unique_ptr<BoxTracker>> state_{this};
};

ORDALO_REGISTER_MODULE(Tracker, "Tracker");

}  // namespace vision
}  // namespace ordalo
