// Break points for long Danish words in service names. Where the web view
// has no Danish hyphenation dictionary, a name word longer than its card's
// line would otherwise break at an arbitrary letter; soft hyphens
// (U+00AD, invisible unless the line breaks there) give it syllable-like
// break points, shown with a hyphen when used.

const SOFT_HYPHEN = '\u00AD';
const VOWELS = new Set('aeiouyæøåé');
const LETTERS = /^[a-zæøåé]+$/i;

/** Words shorter than this stay whole; they fit any card. */
const MIN_WORD = 12;
/** Letters kept together at either end of a word. */
const MIN_PART = 3;

/**
 * The word with a soft hyphen before the last consonant of every run of
 * consonants between two vowels ("af-de-lin-gens", "styrings-værk-tøjs-
 * ser-ve-ren"), keeping MIN_PART letters at either end. Words with other
 * characters than letters, and short words, come back unchanged.
 */
export function hyphenateWord(word: string): string {
  if (word.length < MIN_WORD || !LETTERS.test(word)) return word;
  const lower = word.toLowerCase();
  const isVowel = (i: number) => VOWELS.has(lower[i]);
  let out = '';
  for (let i = 0; i < word.length; i++) {
    if (i >= MIN_PART && i <= word.length - MIN_PART && isVowel(i + 1) && !isVowel(i) && i > 0) {
      // i is the last consonant of its run; the run must follow a vowel.
      let j = i - 1;
      while (j >= 0 && !isVowel(j)) j--;
      if (j >= 0) out += SOFT_HYPHEN;
    }
    out += word[i];
  }
  return out;
}

/** A name with break points in its long words; spaces and other characters unchanged. */
export function hyphenate(text: string): string {
  return text.replace(/[^\s\-–—/.,;:()]+/g, hyphenateWord);
}
