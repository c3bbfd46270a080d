// Keeps the schema library non-empty until its codecs land.
