"""ID photos' appearance checks on the real face model: the sample (smiling with teeth, 43 px between
the eyes, its head bowed) and photographs with one known fault each (idphoto_cases.CHECKED), each
fault found by its own check and by no other, refused under strict, and relaxed where the standard
relaxes it."""

import dataclasses
import json

import pytest

from idphoto_cases import CHECKED
from portrait_cutout.idphoto import NOTICE_KINDS, IdPhotoError, make, parse_standard
from portrait_cutout.idphoto.appearance import AppearanceLimits


@pytest.fixture(scope="module")
def photos(sample):
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = CHECKED[name][1](sample)
        return cache[name]

    return get


@pytest.fixture(scope="module")
def made(remover, photos):
    """The ID photo of a variant to a standard (its matte made once per variant)."""
    mattes = {}

    def get(name, standard, **options):
        if name not in mattes:
            mattes[name] = remover._small_matte(photos(name))
        small = mattes[name]
        return make(photos(name), standard, lambda _: small, **options)

    return get


# variant -> the notices it must get under "us" (the US takes a smile with teeth, so `level`, the
# sample made as good as it can be, gets none there): each fault alone.
FAULTS = {
    "turned": {"not-frontal"},
    "from-below": {"not-frontal"},
    "leaning": {"head-tilted"},
    "tight": {"runs-out"},
    "small": {"low-resolution", "too-small"},
    "uneven-light": {"uneven-light"},
    "blurred": {"blurred"},
    "second-face": {"second-face"},
    "looking-aside": {"gaze"},
    "glare": {"glare"},
    "shadow": {"background-shadow"},
    "dark": {"exposure"},
    "washed-out": {"clipping"},
}


@pytest.mark.parametrize("variant", list(FAULTS), ids=list(FAULTS))
def test_each_fault_is_found_by_its_own_check_and_refused_when_strict(made, variant):
    _, report = made(variant, "us")
    assert {n.kind for n in report.notices} == FAULTS[variant]
    for notice in report.notices:
        if notice.kind == "too-small":  # the enlargement's notice, not an appearance check
            continue
        check = next(c for c in report.checks if c.kind == notice.kind and c.verdict == "fail")
        # The notice carries the measured value and the limit it broke, the report's check the same.
        assert notice.value == check.value and notice.limit in (check.least, check.most)
        assert (check.least is not None and notice.value < check.least) or notice.value > check.most
        assert f"{parse_standard('us').title} allows" in notice.message
    with pytest.raises(IdPhotoError) as caught:
        made(variant, "us", strict=True)
    assert caught.value.reason in FAULTS[variant] and {n.kind for n in caught.value.notices} == FAULTS[variant]


def test_the_smiling_sample_is_refused_for_the_eu_and_taken_by_the_us(made):
    """The sample smiles with its teeth showing: ICAO's neutral expression is broken, the US's
    natural smile is not. Its other faults (a bowed head, 43 px between the eyes) count for both."""
    _, eu = made("sample", "eu")
    _, us = made("sample", "us")
    assert {"teeth-showing", "mouth-open"} <= {n.kind for n in eu.notices}
    assert not {"teeth-showing", "mouth-open"} & {n.kind for n in us.notices}
    teeth = {r.standard: next(c for c in r.checks if c.name == "teeth") for r in (eu, us)}
    assert teeth["eu"].verdict == "fail" and teeth["us"].verdict == "not-applied" and teeth["us"].most is None
    assert teeth["eu"].value == teeth["us"].value > 0.01  # measured the same, judged by each standard
    for report in (eu, us):
        assert {"not-frontal", "low-resolution"} <= {n.kind for n in report.notices}
    with pytest.raises(IdPhotoError) as caught:
        made("sample", "eu", strict=True)
    assert "teeth-showing" in {n.kind for n in caught.value.notices}


def test_the_good_variant_passes_every_check_and_strict(made):
    _, report = made("level", "us", strict=True)
    assert report.notices == ()
    assert {c.verdict for c in report.checks} == {"pass", "not-applied"}
    assert {c.kind for c in report.checks} <= set(NOTICE_KINDS)  # every kind a check can give is described
    # The report says, for each check, its value, its limits and its verdict, as JSON.
    checks = json.loads(json.dumps(report.as_dict()))["checks"]
    assert [c["name"] for c in checks][:3] == ["mouth-open", "teeth", "eyes-open"]
    resolution = next(c for c in checks if c["name"] == "resolution")
    assert resolution["least"] == 90 and resolution["value"] > 90 and resolution["verdict"] == "pass"


def test_a_standard_relaxes_a_limit_as_data(made):
    """A standard of one's own that does not ask about the pitch: the bowed sample is not noted
    for it, and the check says it was not applied; every other limit stays ICAO's."""
    relaxed = dataclasses.replace(parse_standard("us"), name="no-pitch",
                                  appearance=dataclasses.replace(parse_standard("us").appearance, pitch=None))
    _, report = made("sample", relaxed)
    pitch = next(c for c in report.checks if c.name == "pitch")
    assert pitch.verdict == "not-applied" and pitch.value > 5
    assert "not-frontal" not in {n.kind for n in report.notices} and "low-resolution" in {n.kind for n in report.notices}
    assert parse_standard("35x45mm").appearance == AppearanceLimits()
