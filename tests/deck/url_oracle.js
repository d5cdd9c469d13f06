// Reads a JSON array of address texts and writes, for each, the scheme that the WHATWG URL parser
// gives it (without the colon) or null when it refuses the text.
const fs = require('fs');
const [input, output] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(input, 'utf8'));
const schemes = cases.map((text) => {
  try {
    return new URL(text).protocol.slice(0, -1);
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(output, JSON.stringify(schemes));
