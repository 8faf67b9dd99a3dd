// The one process-wide backend. It lives in a function-local holder made on
// first use; at process exit the holder's destructor lets go of it, which
// stops and joins every thread the backend still runs.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform {
namespace {

std::shared_ptr<AudioBackend> backend_from_environment() {
    const char* scene = std::getenv("QUORVEL_AUDIO_SCENE");
    // Without a scene: the sound server, reached when first needed.
    if (scene == nullptr) return make_pulse_backend();
    auto loaded = load_audio_scene_backend(scene);
    if (loaded.ok()) return std::move(loaded).value();
    std::string line = loaded.error().chain_text() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return make_unavailable_backend(std::move(loaded).error());
}

class BackendHolder {
public:
    ~BackendHolder() {
        // A callback still running while the backend joins its threads may
        // ask for the backend: it must find the holder whole.
        std::shared_ptr<AudioBackend> last;
        {
            std::lock_guard lock(mutex_);
            last = std::move(backend_);
        }
    }

    std::shared_ptr<AudioBackend> get() {
        std::lock_guard lock(mutex_);
        if (!backend_) backend_ = backend_from_environment();
        return backend_;
    }

    void replace(std::shared_ptr<AudioBackend> backend) {
        std::shared_ptr<AudioBackend> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::move(backend_);
            backend_ = std::move(backend);
        }
        // `previous` may join threads on its way out: never under the lock.
    }

private:
    std::mutex mutex_;
    std::shared_ptr<AudioBackend> backend_;
};

BackendHolder& holder() {
    static BackendHolder instance;
    return instance;
}

}  // namespace

std::shared_ptr<AudioBackend> system_backend() { return holder().get(); }

void install_system_backend(std::shared_ptr<AudioBackend> backend) {
    holder().replace(std::move(backend));
}

}  // namespace quorvel::platform
