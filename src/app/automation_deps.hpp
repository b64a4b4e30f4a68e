#pragma once
// True once every module the sending automation drives is part of the build.
#if __has_include("app/ksef_client.hpp") && __has_include("app/services.hpp") && \
    __has_include("app/online_config.hpp") && __has_include("app/qs_queue.hpp") && \
    __has_include("app/company_profiles.hpp") && \
    __has_include("app/duplicate_safety.hpp")
#define VELK_AUTOMATION_DEPS 1
#else
#define VELK_AUTOMATION_DEPS 0
#endif
