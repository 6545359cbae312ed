// Voice enrolment: the user's recorded voice becomes a speaker embedding
// (voice_enrollment.npy) beside a marker file (voice_enrollment.dat, the
// 8 bytes "enrolled") in ~/.quil, and the voice-isolation switch decides
// whether a new capture's processor gates other speakers with it.
//
// ~/.quil is the home folder from HOME, or from the password database when
// HOME is unset or empty -- never a shared folder such as /tmp, where
// another user could plant or read the files. The folder is created 0700
// and the files 0600.
//
// The speaker model is ~/.quil/models/ecapa_tdnn_512.onnx; nothing here
// downloads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nc/voice_isolator.hpp"

namespace quil::nc {

// Whether the user wants other speakers gated (off at start; read when a
// capture builds its processor).
std::atomic<bool>& voice_isolation_enabled();

// ~/.quil as above; empty when no home folder can be found.
std::filesystem::path quil_home_folder();

// Where one user's enrolment lives. The default is ~/.quil.
struct EnrollmentFiles {
  std::filesystem::path folder;
  std::filesystem::path marker() const { return folder / "voice_enrollment.dat"; }
  std::filesystem::path embedding() const { return folder / "voice_enrollment.npy"; }
  std::filesystem::path raw() const { return folder / "voice_enrollment.raw"; }
  std::filesystem::path model() const { return folder / "models" / kEmbeddingModelFile; }
};
EnrollmentFiles default_enrollment_files();

// Whether the marker exists.
bool get_voice_enrolled(const EnrollmentFiles& files = default_enrollment_files());

// Removes the marker, the embedding and the raw file where present
// (errors ignored), switches voice isolation off and logs "voice
// enrollment deleted". Never fails.
void delete_voice_enrollment(const EnrollmentFiles& files = default_enrollment_files());

// The isolator of the enrolled voice, or nullptr (logged: "voice
// isolation: no enrollment found", "... ECAPA-TDNN model not found",
// "... embedding not computed yet (.npy missing)", "... failed to load:
// {}"; on success "voice isolation: loaded successfully").
std::unique_ptr<VoiceIsolator> load_voice_isolator(const EnrollmentFiles& files = default_enrollment_files());

// Linear interpolation of mono samples to 16 kHz: ceil(n / (rate / 16000))
// samples, each between its two neighbours.
std::vector<float> enrollment_to_16k(std::span<const float> samples, uint32_t rate);

// The end of an enrolment, once the voice was recorded: converts to 16 kHz
// (log "voice enrollment: captured {} samples ({:.1}s at 16kHz)"), creates
// the folder, computes and saves the embedding, then writes the marker.
// Errors: "no audio captured during enrollment", "failed to create
// enrollment dir: {}", "ECAPA-TDNN model not found at {}", "failed to
// compute enrollment embedding: {}", "failed to save enrollment marker:
// {}". A failure leaves earlier files as they were.
std::expected<void, std::string> save_voice_enrollment(std::span<const float> samples, uint32_t rate,
                                                       const EnrollmentFiles& files = default_enrollment_files());

}  // namespace quil::nc
