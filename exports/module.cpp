// The module itself adds no code: its bodies come from the static core, its names from
// exports.txt (turned into the version script and the alias symbols at link time).
