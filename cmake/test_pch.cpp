// The translation unit that precompiles GoogleTest and GoogleMock for every
// test binary (cmake/quorvel_targets.cmake).
