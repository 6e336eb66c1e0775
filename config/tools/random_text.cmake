# Writes OUT: LENGTH letters and digits from a fixed seed, text that compresses
# poorly, for tests that need a Brotli stream longer than one decoder window.
string(RANDOM LENGTH ${LENGTH} RANDOM_SEED 7 text)
file(WRITE "${OUT}" "${text}")
