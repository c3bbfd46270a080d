#pragma once
// A few descriptors held back from clients. When accepting runs the process
// out of descriptors, the reserve is given up, so that the server's own work
// (the log file, database connections, child processes) still finds some
// while the listener pauses; accepting resumes only once the reserve could be
// taken again with room to spare, so clients never eat into it.
#include <array>

namespace http {

class DescriptorReserve {
  public:
    DescriptorReserve();
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Closes every held descriptor.
    void Release();
    // Takes the reserve again; true when it is whole and at least one more
    // descriptor is free beyond it.
    bool Refill();
    bool Held() const;

  private:
    static constexpr int kCount = 8;
    std::array<int, kCount> fds_;
};

}  // namespace http
