// Build constants of the uploader.
#pragma once

#include <cstdint>
#include <string_view>

#ifndef VEK_DEFAULT_SERVER
#define VEK_DEFAULT_SERVER "https://league.vornek.example"
#endif

namespace vek::client {

inline constexpr std::string_view APP_NAME = "VornEK_Uploader";
// The project's version (CMake's project() is the one place it is written).
inline constexpr std::string_view VERSION = VEK_VERSION;
inline constexpr std::string_view DEFAULT_SERVER = VEK_DEFAULT_SERVER;
inline constexpr std::uint16_t INSTANCE_PORT = 49721;
inline constexpr std::uint16_t SETUP_PORT = 49722;

}  // namespace vek::client
