import { describe, expect, it } from 'vitest';
import { hyphenate, hyphenateWord } from '../src/lib/hyphenate';

const shown = (s: string) => s.replaceAll('\u00AD', '-');

describe('break points in long words', () => {
  it.each([
    ['Økonomiafdelingens', 'Øko-no-miaf-de-lin-gens'],
    ['Projektstyringsværktøjsserveren', 'Pro-jekts-ty-rings-værk-tøjs-ser-ve-ren'],
    ['Kundeservicens', 'Kun-de-ser-vi-cens'],
    ['Skrivebord', 'Skrivebord'],
    ['Udvikler', 'Udvikler'],
    ['SERVERRUMMETS', 'SER-VER-RUM-METS'],
    ['abc123defghijkl', 'abc123defghijkl'],
  ])('%s becomes %s', (word, expected) => {
    expect(shown(hyphenateWord(word))).toBe(expected);
  });

  it('keeps spaces, punctuation and short words as they are, and only adds soft hyphens', () => {
    const name = 'Kundeservicens delte postkasse (Udvikler-PC) 12';
    expect(shown(hyphenate(name))).toBe('Kun-de-ser-vi-cens delte postkasse (Udvikler-PC) 12');
    expect(hyphenate(name).replaceAll('\u00AD', '')).toBe(name);
    expect(hyphenate('<img src=x onerror=alert(1)>')).toBe('<img src=x onerror=alert(1)>');
  });
});
