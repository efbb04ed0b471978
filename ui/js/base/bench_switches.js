// Benchmark-only switches from the page's address, which the shell sets only when its benchmark
// environment asks (a user never sees them): "?bench-off=flash,flags" turns page activities off
// one at a time, so a soak can find what holds memory; "bench-probe=frames" turns measurements on.

const params = new URLSearchParams(globalThis.location?.search ?? '');
const names = (key) => new Set((params.get(key) ?? '').split(',').filter(Boolean));
const off = names('bench-off');
const probes = names('bench-probe');

export const benchOff = (name) => off.has(name);
export const benchProbe = (name) => probes.has(name);
