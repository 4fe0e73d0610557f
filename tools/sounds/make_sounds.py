#!/usr/bin/env python3
"""Makes the notification sound set: web/assets/sounds/<id>.ogg, <id>.svg and
manifest.json.

Every clip is made here from nothing: tones and noise shaped by sox, a few words
spoken by espeak-ng, encoded by oggenc (mono, 44.1 kHz, at most 5 s). Every
random choice comes from a generator seeded by the clip's id, and oggenc is given
a stream serial derived from the id, so a second run writes the same files. The
picture tiles are line icons of the npm package lucide-static (ISC licence, see
the notices), re-wrapped at 64 x 64 with black strokes of width 1.75.

usage: tools/sounds/make_sounds.py [--out DIR] [--icons DIR]
Needs sox, espeak-ng and oggenc on the search path.
"""
import argparse
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RATE = 44100

# (category, name, icon, recipe) in manifest order; recipes are below.
SYNTH_FAMILIES = [
    ('switch', 'toggle-right'), ('chime', 'bell'), ('blip', 'circle-dot'),
    ('pluck', 'music'), ('sweep', 'audio-lines'),
]
KITCHEN = [
    ('kettle_whistle', 'coffee'), ('timer_ding', 'timer'), ('cup_clink', 'cup-soda'),
    ('door_knock', 'door-closed'), ('microwave_beep', 'microwave'), ('pot_lid', 'cooking-pot'),
    ('spoon_tap', 'utensils'), ('fridge_hum', 'refrigerator'), ('clock_tick', 'clock'),
    ('alarm_clock', 'alarm-clock'), ('washer_done', 'washing-machine'),
]
HUMAN = [
    ('done', 'done'), ('ready', 'ready'), ('your_turn', 'your turn'), ('hey', 'hey'),
    ('finished', 'finished'), ('waiting', 'waiting for you'), ('look_here', 'look here'),
    ('all_set', 'all set'), ('over_to_you', 'over to you'), ('back_to_you', 'back to you'),
]
CARS = [
    ('horn_short', 'car'), ('horn_double', 'car-front'), ('engine_rev', 'gauge'),
    ('indicator_tick', 'signal'), ('seatbelt_chime', 'bell-ring'), ('lock_chirp', 'key-round'),
    ('fuel_warning', 'fuel'),
]
ANIMALS = [('crow_caw', 'bird'), ('bird_chirp', 'feather'), ('cat_meow', 'cat'), ('dog_bark', 'dog'), ('owl_hoot', 'moon')]
NATURE = [('water_drop', 'droplet'), ('wind_gust', 'wind'), ('thunder_rumble', 'cloud-lightning'), ('rain_patter', 'cloud-rain')]
HUMAN_ICONS = ['speech', 'message-circle', 'mic', 'smile', 'hand', 'user', 'ear', 'megaphone', 'baby', 'heart-pulse']


def sox(*args):
    subprocess.run(['sox', '-R', *map(str, args)], check=True, stderr=subprocess.DEVNULL)


def tone(path, dur, *synth, effects=()):
    """One segment: sox's synth with the given generators, then effects."""
    sox('-n', '-r', RATE, '-b', 16, '-c', 1, path, 'synth', f'{dur:.3f}', *synth, *effects)


def join(out, parts, effects=()):
    sox(*parts, out, *effects)


def mix(out, parts, effects=()):
    if len(parts) == 1:
        sox(parts[0], out, *effects)
    else:
        sox('-m', *parts, out, *effects)


def synthetic(family, n, rng, tmp):
    seg = lambda i: os.path.join(tmp, f's{i}.wav')  # noqa: E731
    base = rng.choice([440, 523.25, 587.33, 659.25, 698.46, 783.99, 880, 987.77, 1046.5])
    if family == 'switch':
        parts = []
        for i in range(rng.randint(1, 3)):
            f = base * rng.choice([1, 1.5, 2])
            tone(seg(i), rng.uniform(0.025, 0.06), 'square', f, effects=('fade', 0, 0, 0.02, 'gain', -12))
            tone(seg(f'{i}g'), rng.uniform(0.03, 0.08), 'sine', 1, effects=('vol', 0))
            parts += [seg(i), seg(f'{i}g')]
        return parts, ('lowpass', 4000, 'gain', -n)
    if family == 'chime':
        parts = []
        for i, ratio in enumerate(rng.sample([1, 1.25, 1.5, 2, 2.5, 3], 3)):
            tone(seg(i), 1.4, 'sine', base * ratio, effects=('fade', 'q', 0.005, 1.4, 1.3, 'gain', -9 - 3 * i))
            parts.append(seg(i))
        return [('mix', parts)], ('reverb', 30, 'gain', -2, 'trim', 0, 1.8)
    if family == 'blip':
        parts = []
        steps = rng.choice([[1, 1.5], [1, 2], [1.5, 1], [1, 1.25, 1.5], [2, 1.5, 1]])
        for i, r in enumerate(steps):
            tone(seg(i), 0.09, 'sine', base * r, effects=('fade', 'q', 0.005, 0.09, 0.04, 'gain', -6))
            parts.append(seg(i))
        return parts, ('gain', -1)
    if family == 'pluck':
        parts = []
        for i in range(rng.randint(1, 3)):
            tone(seg(i), 0.5, 'pluck', base * rng.choice([0.5, 1, 1.5]), effects=('fade', 'q', 0.002, 0.5, 0.4, 'gain', -4))
            parts.append(seg(i))
        return parts, ('reverb', 20)
    lo, hi = sorted([base * rng.uniform(0.5, 1), base * rng.uniform(1.5, 3)])
    if rng.random() < 0.5:
        lo, hi = hi, lo
    tone(seg(0), rng.uniform(0.25, 0.6), 'sine', f'{lo:.1f}-{hi:.1f}', effects=('fade', 'q', 0.01, 0, 0.1, 'gain', -6))
    return [seg(0)], ('gain', -1)


def noise_burst(path, dur, colour, effects):
    tone(path, dur, colour, effects=effects)


def recipe(category, name, rng, tmp):
    """(parts, effects) where a part is a file or ('mix', files)."""
    s = lambda i: os.path.join(tmp, f'r{i}.wav')  # noqa: E731
    if category == 'kitchen_household':
        if name == 'kettle_whistle':
            tone(s(0), 2.2, 'sine', '2100-2600', 'sine', '4200-5200', effects=('tremolo', 7, 30, 'fade', 'q', 0.4, 2.2, 0.4, 'gain', -8))
            return [s(0)], ()
        if name in ('timer_ding', 'alarm_clock'):
            f = 1568 if name == 'timer_ding' else 2093
            n = 1 if name == 'timer_ding' else 6
            parts = []
            for i in range(n):
                tone(s(i), 0.9 if n == 1 else 0.12, 'sine', f, 'sine', f * 2.76, effects=('fade', 'q', 0.002, 0.9 if n == 1 else 0.12, 0.8 if n == 1 else 0.08, 'gain', -6))
                parts.append(s(i))
            return parts, ('reverb', 15)
        if name in ('cup_clink', 'spoon_tap', 'pot_lid'):
            f = {'cup_clink': 3100, 'spoon_tap': 2400, 'pot_lid': 900}[name]
            parts = []
            for i in range(2 if name != 'pot_lid' else 1):
                tone(s(i), 0.35, 'sine', f * rng.uniform(0.97, 1.03), 'sine', f * 2.3, effects=('fade', 'q', 0.001, 0.35, 0.33, 'gain', -5))
                tone(s(f'{i}g'), 0.12, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ('reverb', 25)
        if name == 'door_knock':
            parts = []
            for i in range(3):
                noise_burst(s(i), 0.07, 'brownnoise', ('lowpass', 300, 'fade', 'q', 0.001, 0.07, 0.06, 'gain', 6))
                tone(s(f'{i}g'), 0.15, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ('gain', -1)
        if name in ('microwave_beep', 'washer_done'):
            parts = []
            for i in range(3):
                tone(s(i), 0.25, 'square' if name == 'microwave_beep' else 'sine', 1000 if name == 'microwave_beep' else 1318.5, effects=('gain', -16))
                tone(s(f'{i}g'), 0.2, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ('lowpass', 5000)
        if name == 'fridge_hum':
            tone(s(0), 1.5, 'sine', 100, 'sine', 150, effects=('fade', 'q', 0.3, 1.5, 0.5, 'gain', -4))
            return [s(0)], ()
        parts = []
        for i in range(4):
            noise_burst(s(i), 0.02, 'whitenoise', ('highpass', 3000, 'gain', -6))
            tone(s(f'{i}g'), 0.25, 'sine', 1, effects=('vol', 0))
            parts += [s(i), s(f'{i}g')]
        return parts, ()
    if category == 'cars':
        if name in ('horn_short', 'horn_double'):
            parts = []
            for i in range(1 if name == 'horn_short' else 2):
                tone(s(i), 0.35, 'sawtooth', 415, 'sawtooth', 523, effects=('lowpass', 1800, 'fade', 'q', 0.02, 0.35, 0.05, 'gain', -14))
                tone(s(f'{i}g'), 0.1, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ()
        if name == 'engine_rev':
            tone(s(0), 2.0, 'sawtooth', '45-140', effects=('lowpass', 600, 'tremolo', 30, 40, 'fade', 'q', 0.2, 2.0, 0.6, 'gain', -6))
            return [s(0)], ()
        if name == 'indicator_tick':
            parts = []
            for i in range(4):
                noise_burst(s(i), 0.015, 'whitenoise', ('bandpass', 2500, 800, 'gain', 0))
                tone(s(f'{i}g'), 0.38, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ()
        if name in ('seatbelt_chime', 'fuel_warning'):
            parts = []
            for i in range(3 if name == 'seatbelt_chime' else 2):
                tone(s(i), 0.5, 'sine', 740 if name == 'seatbelt_chime' else 587, effects=('fade', 'q', 0.005, 0.5, 0.45, 'gain', -6))
                parts.append(s(i))
            return parts, ()
        for i in range(2):
            tone(s(i), 0.08, 'square', 2600 + 400 * i, effects=('gain', -18))
        return [s(0), s(1)], ()
    if category == 'animals':
        if name == 'crow_caw':
            parts = []
            for i in range(2):
                tone(s(i), 0.32, 'sawtooth', '640-470', effects=('bandpass', 1200, 900, 'tremolo', 45, 60, 'overdrive', 10, 'fade', 'q', 0.02, 0.32, 0.1, 'gain', -10))
                tone(s(f'{i}g'), 0.16, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ()
        if name == 'bird_chirp':
            parts = []
            for i in range(3):
                tone(s(i), 0.07, 'sine', f'{rng.randint(3000, 3600)}-{rng.randint(4200, 5200)}', effects=('fade', 'q', 0.005, 0.07, 0.03, 'gain', -6))
                tone(s(f'{i}g'), 0.06, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ()
        if name == 'cat_meow':
            tone(s(0), 0.7, 'sawtooth', '520-760', effects=('bandpass', 1100, 700, 'fade', 'q', 0.08, 0.7, 0.3, 'gain', -10))
            return [s(0)], ()
        if name == 'dog_bark':
            parts = []
            for i in range(2):
                noise_burst(s(i), 0.16, 'pinknoise', ('bandpass', 700, 400, 'tremolo', 90, 50, 'fade', 'q', 0.005, 0.16, 0.1, 'gain', 2))
                tone(s(f'{i}g'), 0.15, 'sine', 1, effects=('vol', 0))
                parts += [s(i), s(f'{i}g')]
            return parts, ()
        parts = []
        for i in range(2):
            tone(s(i), 0.45, 'sine', '420-380', effects=('fade', 'q', 0.05, 0.45, 0.2, 'gain', -4))
            tone(s(f'{i}g'), 0.2, 'sine', 1, effects=('vol', 0))
            parts += [s(i), s(f'{i}g')]
        return parts, ('reverb', 40)
    # nature
    if name == 'water_drop':
        tone(s(0), 0.18, 'sine', '700-1500', effects=('fade', 'q', 0.002, 0.18, 0.12, 'gain', -4))
        return [s(0)], ('reverb', 50)
    if name == 'wind_gust':
        noise_burst(s(0), 2.5, 'pinknoise', ('lowpass', 700, 'tremolo', 0.6, 80, 'fade', 'q', 0.8, 2.5, 1.0, 'gain', -6))
        return [s(0)], ()
    if name == 'thunder_rumble':
        noise_burst(s(0), 3.0, 'brownnoise', ('lowpass', 180, 'fade', 'q', 0.05, 3.0, 2.4, 'gain', 4))
        return [s(0)], ('reverb', 60)
    noise_burst(s(0), 2.0, 'pinknoise', ('highpass', 1500, 'tremolo', 13, 70, 'fade', 'q', 0.3, 2.0, 0.6, 'gain', -12))
    return [s(0)], ()


def spoken(text, rng, tmp):
    raw = os.path.join(tmp, 'voice.wav')
    voice = rng.choice(['en', 'en-us', 'en-gb-x-rp'])
    subprocess.run(['espeak-ng', '-v', voice, '-s', str(rng.randint(140, 175)), '-p', str(rng.randint(35, 65)), '-w', raw, text],
                   check=True, stderr=subprocess.DEVNULL)
    return [raw], ('rate', RATE, 'gain', -1)


def render(parts, effects, out_wav, tmp):
    files = []
    for i, p in enumerate(parts):
        if isinstance(p, tuple):
            m = os.path.join(tmp, f'mix{i}.wav')
            mix(m, p[1])
            files.append(m)
        else:
            files.append(p)
    joined = os.path.join(tmp, 'joined.wav')
    if len(files) == 1:
        sox(files[0], '-r', RATE, '-c', 1, joined)
    else:
        join(joined, files)
    sox(joined, '-r', RATE, '-c', 1, '-b', 16, out_wav, *effects, 'trim', 0, 5, 'norm', -3)


def label_of(name):
    return ' '.join(w.capitalize() for w in name.split('_'))


def tile(icon_dir, icon, words):
    text = open(os.path.join(icon_dir, f'{icon}.svg'), encoding='utf-8').read()
    inner = re.search(r'<svg[^>]*>(.*)</svg>', text, re.S).group(1).strip()
    inner = '\n'.join(line.strip() for line in inner.splitlines() if line.strip())
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 24 24" fill="none" '
            'stroke="#000" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round">'
            f'<title>{words}</title>{inner}</svg>\n')


def entries():
    out = []
    for family, icon in SYNTH_FAMILIES:
        for n in range(1, 11):
            out.append(('synthetic', f'{family}_{n:03d}', icon, None))
    out += [('kitchen_household', n, i, None) for n, i in KITCHEN]
    out += [('human', n, HUMAN_ICONS[k], text) for k, (n, text) in enumerate(HUMAN)]
    out += [('cars', n, i, None) for n, i in CARS]
    out += [('animals', n, i, None) for n, i in ANIMALS]
    out += [('nature', n, i, None) for n, i in NATURE]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', default=os.path.join(ROOT, 'web', 'assets', 'sounds'))
    ap.add_argument('--icons', default=os.path.join(ROOT, 'web', 'node_modules', 'lucide-static', 'icons'))
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    manifest = []
    for category, name, icon, text in entries():
        sid = f'{category}-{name}'
        rng = random.Random(sid)
        with tempfile.TemporaryDirectory() as tmp:
            if category == 'synthetic':
                family, n = name.rsplit('_', 1)
                parts, effects = synthetic(family, int(n) % 4, rng, tmp)
            elif category == 'human':
                parts, effects = spoken(text, rng, tmp)
            else:
                parts, effects = recipe(category, name, rng, tmp)
            wav = os.path.join(tmp, 'out.wav')
            render(parts, effects, wav, tmp)
            serial = int.from_bytes(hashlib.sha256(sid.encode()).digest()[:4], 'big') & 0x7fffffff
            subprocess.run(['oggenc', '-Q', '-q', '2', '-s', str(serial), '-t', label_of(name), '-a', 'Ombrel Vask',
                            '-G', category, '-o', os.path.join(a.out, f'{sid}.ogg'), wav], check=True)
        with open(os.path.join(a.out, f'{sid}.svg'), 'w', encoding='utf-8') as f:
            f.write(tile(a.icons, icon, f'{category.replace("_", " ")} {name.replace("_", " ")}'))
        manifest.append({'id': sid, 'category': category, 'label': label_of(name)})
    with open(os.path.join(a.out, 'manifest.json'), 'w', encoding='utf-8') as f:
        json.dump({'v': 1, 'sounds': manifest}, f, indent=1)
        f.write('\n')
    print(f'make_sounds: {len(manifest)} sounds in {a.out}')


if __name__ == '__main__':
    sys.exit(main())
