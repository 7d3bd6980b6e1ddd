// The integrations' error kinds. A failure wraps one of them with a detail
// ("upstream error: Google Drive HTTP 500: …"); the API maps them to statuses
// and `Reason` strips them again for display.
#pragma once

#include "base/error.h"

namespace kiv::integrations {

inline constexpr base::Sentinel ErrNotConnected{"not connected"};
inline constexpr base::Sentinel ErrBadRequest{"bad request"};
inline constexpr base::Sentinel ErrUpstream{"upstream error"};
// The secret store has no item of that name; callers turn it into
// ErrNotConnected with words of their own.
inline constexpr base::Sentinel ErrNoSuchSecret{"no such secret"};
// The keyring cannot be asked (no session bus, no keyring service) or will
// not answer (locked): nothing is known about the secret, so it is neither
// missing nor deleted.
inline constexpr base::Sentinel ErrKeyringUnavailable{"keyring unavailable"};

}  // namespace kiv::integrations
