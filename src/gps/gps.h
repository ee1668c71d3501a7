#pragma once
// Speed-dependent volume: while the setting GPSVolume is on, a listener
// follows the positioning service's velocity signals (Geoclue 1, "Hybris"
// provider, on the session bus) and turns the speed into a gain boost. The
// boost goes to the queue task like any other command; the player applies it
// on top of the track's normalisation gain.
#include "core/settings.h"
#include "service/service.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace velmo::gps {

inline constexpr const char* kProviderName = "org.freedesktop.Geoclue.Providers.Hybris";
inline constexpr const char* kProviderPath = "/org/freedesktop/Geoclue/Providers/Hybris";
inline constexpr const char* kGeoclueInterface = "org.freedesktop.Geoclue";
inline constexpr const char* kVelocityInterface = "org.freedesktop.Geoclue.Velocity";
inline constexpr const char* kVelocityMember = "VelocityChanged";
inline constexpr const char* kVelocityMatch =
    "type='signal',interface='org.freedesktop.Geoclue.Velocity',member='VelocityChanged',"
    "path='/org/freedesktop/Geoclue/Providers/Hybris'";

inline constexpr double kKmhPerKnot = 1.852;

// One argument of a velocity signal as far as it matters here: a 32-bit
// integer, a double, or anything else (monostate).
using VelocityArg = std::variant<std::monostate, int32_t, double>;

struct Velocity {
    double speedKmh = 0;
    bool valid = false;  // bit 0 of the signal's fields
};

// The speed a velocity signal reports (fields, timestamp, speed in knots,
// ...). nullopt for a signal with fewer than three arguments; a mistyped
// fields value counts as 0 and a mistyped, NaN, infinite or negative speed
// as 0, so a broken provider can only ever lower the boost.
std::optional<Velocity> readVelocity(const std::vector<VelocityArg>& args);

// The boost in dB for a speed: 0 without a valid speed, at or below
// GPSMinKmh, or when the thresholds leave no range; GPSMaxBoostDB at or
// above GPSMaxKmh; linear in between.
double speedBoostDB(const Settings& s, double speedKmh, bool valid);

// Offers the boost to the queue task without waiting (dropped when the queue
// is absent or full), then announces it with the speedBoost signal.
void applySpeedBoost(service::dbusService& svc, double speedKmh, double boostDB, bool valid);

// One velocity signal: reads the GPS settings under the service lock and
// applies the boost. A signal with fewer than three arguments does nothing.
void handleVelocity(service::dbusService& svc, const std::vector<VelocityArg>& args);

class gpsVolumeController {
public:
    explicit gpsVolumeController(service::dbusService& svc);
    // Ends a running listener (it still releases the provider) without
    // announcing a zero boost.
    ~gpsVolumeController();
    gpsVolumeController(const gpsVolumeController&) = delete;
    gpsVolumeController& operator=(const gpsVolumeController&) = delete;

    // Starts the listener unless one was started and not stopped since (a
    // listener that could not connect counts as started until Stop).
    void Start();
    // Ends the listener if one runs and waits until it has released the
    // provider; then, in every case, applies a zero boost.
    void Stop();
    // Ends the listener, if any, without a zero boost: for the end of the
    // process, so that the provider hears its client go.
    void release();

private:
    class Listener;
    std::unique_ptr<Listener> takeListener();

    service::dbusService& svc_;
    std::mutex mu_;
    std::unique_ptr<Listener> cancel_;  // under mu_; absent while idle
};

// The D-Bus method SetGPSVolume: stores the setting, saves the settings
// file, then starts or stops the controller.
void setGPSVolume(service::dbusService& svc, gpsVolumeController& gps, bool enabled);

} // namespace velmo::gps
