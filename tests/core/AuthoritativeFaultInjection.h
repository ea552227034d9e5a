#pragma once

#include "core/TessellariumAuthoritativeFilePersistence.h"

namespace tess::test {

// Fails one step of every authoritative write while it lives; with an occurrence, only that n-th
// time the step comes (counting from 1).
class ScopedFaultInjector {
public:
    explicit ScopedFaultInjector(AuthoritativeWriteStep failing, int occurrence = 0)
    {
        TessellariumAuthoritativeFilePersistence::setFaultInjectorForTesting(
            [failing, occurrence, seen = 0](AuthoritativeWriteStep step) mutable {
                return step == failing && (occurrence == 0 || ++seen == occurrence);
            });
    }
    ~ScopedFaultInjector() { TessellariumAuthoritativeFilePersistence::setFaultInjectorForTesting(nullptr); }
    ScopedFaultInjector(const ScopedFaultInjector&) = delete;
    ScopedFaultInjector& operator=(const ScopedFaultInjector&) = delete;
};

} // namespace tess::test
