// A bridge library for the Btrieve driver's tests that answers every operation with a
// status the test chose (0 unless set), so that the driver's mapping of statuses can be
// seen. VERSION fills its reply with the version the test gave.
#include <cstdint>
#include <cstring>

namespace {

std::int16_t statuses[100];
unsigned char version[15];

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void btrvFaultSet(std::uint16_t operation,
                                                         std::int16_t status) {
    statuses[operation % 100] = status;
}

__attribute__((visibility("default"))) void btrvFaultVersion(const unsigned char* reply) {
    std::memcpy(version, reply, sizeof version);
}

__attribute__((visibility("default"))) std::int16_t ZORBTRVID(std::uint16_t operation, void*,
                                                              void* data,
                                                              std::uint16_t* dataLength, void*,
                                                              std::int16_t, const std::uint8_t*) {
    const std::int16_t status = statuses[operation % 100];
    if (status == 0 && operation == 26 && data != nullptr && dataLength != nullptr &&
        *dataLength >= sizeof version) {
        std::memcpy(data, version, sizeof version);
        *dataLength = sizeof version;
    }
    return status;
}
}
