/*
 * Owns a row of bounded frame queues and routes each push, pop and wait to one of them by index.
 * The row is filled in the constructor and keeps its length afterwards, so lookups take no lock.
 * One stop flag serves all queues: pops and waits for room watch it, and Stop() ends them early.
 */
#include <ordalo/ordalo_connector.h>
#include <ordalo/ordalo_logging.h>

#include <new>

namespace ordalo {

Connector::Connector(size_t conveyor_count, size_t conveyor_capacity)
    : conveyor_capacity_(conveyor_capacity) {
  conveyors_.reserve(conveyor_count);
  for (size_t i = 0; i < conveyor_count; ++i) {
    Conveyor* conveyor = new (std::nothrow) Conveyor(conveyor_capacity_);
    if (conveyor == nullptr) {
      // Reached only when the filter suppresses the FATAL record: the
      // connector keeps the conveyors it has.
      LOGF(CORE) << "Connector::Connector()  new Conveyor failed.";
      break;
    }
    conveyors_.push_back(conveyor);
  }
}

Connector::~Connector() {
  for (Conveyor* conveyor : conveyors_) delete conveyor;
}

Conveyor* Connector::GetConveyorByIdx(int idx) const {
  if (idx < 0) {
    LOGF(CORE) << "Connector::GetConveyorByIdx() idx < 0.";
    return nullptr;
  }
  // Checked against the queues actually built, which may be fewer than the count asked for.
  if (static_cast<size_t>(idx) >= conveyors_.size()) {
    LOGF(CORE) << "Connector::GetConveyorByIdx() idx outpace conveyors size";
    return nullptr;
  }
  return conveyors_[idx];
}

uint32_t Connector::GetConveyorSize(int idx) const {
  Conveyor* conveyor = GetConveyorByIdx(idx);
  return conveyor != nullptr ? conveyor->GetBufferSize() : 0;
}

bool Connector::IsConveyorEmpty(int idx) const { return GetConveyorSize(idx) == 0; }

bool Connector::IsConveyorFull(int idx) const { return GetConveyorSize(idx) >= conveyor_capacity_; }

bool Connector::PushDataBufferToConveyor(int idx, std::shared_ptr<ODFrameInfo> data) {
  Conveyor* conveyor = GetConveyorByIdx(idx);
  return conveyor != nullptr && conveyor->PushDataBuffer(std::move(data));
}

// Frames still queued come out even after Stop(); null means the wait ended without one.
std::shared_ptr<ODFrameInfo> Connector::PopDataBufferFromConveyor(int idx) {
  Conveyor* conveyor = GetConveyorByIdx(idx);
  return conveyor != nullptr ? conveyor->PopDataBuffer(stop_) : nullptr;
}

size_t Connector::GetFailTime(int idx) const {
  Conveyor* conveyor = GetConveyorByIdx(idx);
  return conveyor != nullptr ? conveyor->GetFailTime() : 0;
}

bool Connector::WaitForRoomInConveyor(int idx, std::chrono::milliseconds timeout) {
  Conveyor* conveyor = GetConveyorByIdx(idx);
  return conveyor != nullptr && conveyor->WaitForRoom(timeout, stop_);
}

void Connector::Stop() {
  // Set before the wake-ups: a woken thread rechecks the flag and, finding it clear, would sleep
  // again until its deadline.
  stop_.store(true);
  for (Conveyor* conveyor : conveyors_) {
    conveyor->WakeProducers();
    conveyor->WakeConsumers();
  }
}

void Connector::EmptyDataQueue() {
  // The returned frames are dropped here, and producers waiting for room are woken.
  for (Conveyor* conveyor : conveyors_) conveyor->PopAllDataBuffer();
}

}  // namespace ordalo
