"""Everyone in the picture without the people models: when the people are looked for, how each
person's matte is merged into the photograph's, what the notices say, and how the Remover uses a
finder (a stand-in here, whose boxes and outlines the tests draw; the real models' tests are in
people/)."""

import cv2
import numpy as np
import pytest

from conftest import SAMPLE
from portrait_cutout import Remover, people
from portrait_cutout.errors import OptionError
from portrait_cutout.models import ModelError
from portrait_cutout.people import Person, holds, keep, merge, needs_people, notices
from portrait_cutout.people.models import Found
from portrait_cutout.remover import API

W, H = 400, 300


def blank():
    return np.zeros((H, W), np.float32)


def figure(matte, box, value=1.0):
    """A standing person filling their box as people do: a head and a body."""
    x0, y0, x1, y1 = box
    head = (x1 - x0) // 3
    cv2.circle(matte, ((x0 + x1) // 2, y0 + head // 2), head // 2, value, -1)
    cv2.rectangle(matte, (x0 + head // 3, y0 + head), (x1 - head // 3, y1 - 1), value, -1)
    return matte


LEFT, RIGHT = (40, 60, 130, 290), (250, 40, 350, 290)


def outline_of(box):
    return figure(blank(), box)


# -- when the people are looked for --------------------------------------------------------


@pytest.mark.parametrize("matte, looked_for", [
    (figure(blank(), (60, 10, 340, 300)), False),
    (figure(blank(), (180, 200, 220, 300)), True),
    (figure(figure(blank(), LEFT), RIGHT), True),
    (blank(), True),
], ids=["portrait-fills-the-frame", "small-figure", "two-people", "nobody"])
def test_people_are_looked_for_when_the_matte_leaves_doubt(matte, looked_for):
    assert needs_people(matte) is looked_for


# -- who is kept -----------------------------------------------------------------------------


SUBJECT = (200, 20, 380, 300)  # a footballer, arms out


@pytest.mark.parametrize("held, small, kept", [
    (True, Person((20, 180, 120, 300), 0.9, focus=35.0), True),  # under half their height, beside them
    (False, Person((20, 180, 120, 300), 0.9, focus=35.0), True),  # no one held: a group seen from afar
    (False, Person((150, 10, 170, 40), 0.95, focus=3.0), False),  # a spectator, blurred
    (True, Person((250, 150, 290, 250), 0.9, focus=35.0), False),  # within the subject's own box
    (True, Person((20, 100, 120, 300), 0.9, focus=3.0), True),  # blurred, but as tall as a friend
], ids=["further-back", "group-from-afar", "crowd-out-of-focus", "within-the-subject", "tall-enough"])
def test_keep_leaves_out_the_people_far_behind_the_subject(held, small, kept):
    subject = Person(SUBJECT, 0.99, focus=40.0)
    matte = figure(blank(), SUBJECT) if held else blank()
    assert keep([subject, small], largest=False, matte=matte) == ([small, subject] if kept else [subject])


def test_keep_orders_left_to_right_and_keeps_a_person_boxed_twice_once():
    subject = Person(SUBJECT, 0.99, focus=40.0)
    twice = Person((230, 22, 360, 300), 0.8, focus=40.0)  # the subject again, without what they hold
    upper = Person((205, 20, 375, 200), 0.8, focus=40.0)  # and their upper body boxed again
    friend = Person((20, 30, 150, 300), 0.9, focus=35.0)
    child = Person((230, 150, 300, 300), 0.9, focus=40.0)  # in front of the subject, lower and narrower
    assert keep([twice, subject, upper, friend], largest=False, matte=blank()) == [friend, subject]
    assert keep([subject, child], largest=False, matte=blank()) == [subject, child]
    assert keep([friend, subject], largest=True, matte=blank()) == [subject]
    assert keep([], largest=False, matte=blank()) == []


def test_focus_tells_sharp_edges_from_blurred_ones():
    grey = np.zeros((100, 200), np.uint8)
    cv2.rectangle(grey, (20, 20), (80, 80), 255, -1)
    cv2.rectangle(grey, (120, 20), (180, 80), 255, -1)
    grey[:, 100:] = cv2.GaussianBlur(grey[:, 100:], (0, 0), 4)
    assert people.focus(grey, (10, 10, 90, 90)) > 3 * people.focus(grey, (110, 10, 190, 90))


@pytest.mark.parametrize("matte, held", [
    (figure(blank(), LEFT), True),
    (figure(blank(), (LEFT[0], 200, LEFT[2], LEFT[3])), False),  # the legs alone
    (blank(), False),
    (figure(blank(), LEFT)[:] * (np.arange(H)[:, None] >= LEFT[1] + 50), False),  # the body without the head
], ids=["whole", "legs-only", "nothing", "headless"])
def test_holds(matte, held):
    assert holds(matte, Person(LEFT, 1.0)) is held


# -- merging ---------------------------------------------------------------------------------


def test_a_person_the_matte_holds_keeps_its_soft_edges_and_what_lies_outside_every_box_goes():
    matte = figure(blank(), LEFT)
    matte[LEFT[1] + 40, LEFT[0] + 5] = 0.4  # a soft edge inside the box
    matte[10:20, 380:395] = 1.0  # a fragment far from anyone (a lamp the model took)
    merged = merge(matte, [Person(LEFT, 1.0)])
    inside = (slice(LEFT[1], LEFT[3]), slice(LEFT[0], LEFT[2]))
    assert np.array_equal(merged[inside], matte[inside])
    assert merged[10:20, 380:395].max() == 0.0


def test_what_a_held_person_holds_is_kept_whole_and_a_neighbour_they_touch_only_when_all_are_wanted():
    matte = figure(blank(), LEFT)
    matte[250:290, 120:175] = 1.0  # a helmet on their lap, reaching past their box
    merged = merge(matte, [Person(LEFT, 1.0)])
    assert merged[250:290, 120:175].min() == 1.0  # not cut at the box's edge
    pair = figure(figure(blank(), LEFT), (120, 60, 210, 290))
    pair[200:240, 100:150] = 1.0  # arms round each other: one part of the matte for both
    people_ = [Person(LEFT, 1.0), Person((120, 60, 210, 290), 1.0)]
    assert merge(pair, people_)[150, 190] == 1.0
    largest = merge(pair, people_[:1], largest=True)
    assert largest[150, 80] == 1.0 and largest[150, 190] == 0.0


def test_a_person_the_matte_missed_is_given_their_outline_and_the_matte_edge_along_it():
    matte = figure(blank(), LEFT)  # the matting model found the left person only
    matte[RIGHT[1]:RIGHT[3], RIGHT[0] - 30:RIGHT[0] - 20] = 0.3  # its haze on the wall beside the right one
    right = Person(RIGHT, 0.98, outline_of(RIGHT))
    merged = merge(matte, [Person(LEFT, 1.0), right])
    assert np.count_nonzero(merged[RIGHT[1]:RIGHT[3], RIGHT[0]:RIGHT[2]] >= 0.5) == np.count_nonzero(
        outline_of(RIGHT) >= 0.5)
    assert merged[RIGHT[1]:RIGHT[3], RIGHT[0] - 30:RIGHT[0] - 20].max() == 0.0  # the haze is no edge of theirs
    assert np.array_equal(merged[:, :200], matte[:, :200])


def test_an_outline_loses_its_stray_pieces():
    outline = outline_of(RIGHT)
    outline[RIGHT[3] - 12:RIGHT[3] - 4, RIGHT[0] + 2:RIGHT[0] + 8] = 1.0  # a chair's edge beside the legs
    outline[RIGHT[3] - 12:RIGHT[3] - 4, RIGHT[0] + 9:RIGHT[0] + 12] = 0.0
    merged = merge(blank(), [Person(RIGHT, 1.0, outline)])
    assert merged[RIGHT[3] - 12:RIGHT[3] - 4, RIGHT[0] + 2:RIGHT[0] + 8].max() == 0.0
    assert merged[RIGHT[1] + 50, (RIGHT[0] + RIGHT[2]) // 2] == 1.0


@pytest.mark.parametrize("largest, kept", [(False, True), (True, False)], ids=["all", "largest"])
def test_a_person_the_detector_missed_stays_unless_only_the_largest_is_wanted(largest, kept):
    matte = figure(figure(blank(), LEFT), RIGHT)
    merged = merge(matte, [Person(RIGHT, 1.0)], largest=largest)
    assert bool(merged[150, (LEFT[0] + LEFT[2]) // 2] == 1.0) is kept


# -- what the notices say --------------------------------------------------------------------


def test_notices_count_the_people_and_name_a_fragment_and_a_piece_cut_off_by_the_edge():
    both = [Person(LEFT, 1.0), Person(RIGHT, 1.0)]
    assert [str(n) for n in notices(figure(figure(blank(), LEFT), RIGHT), both)] == ["2 people found"]
    legs = figure(blank(), (RIGHT[0], 230, RIGHT[2], RIGHT[3]))
    told = notices(figure(legs, LEFT), both)
    assert [n.kind for n in told] == ["several-people", "fragment"]
    assert "person 2 of 2 from the left" in str(told[1])
    piece = Person((180, 270, 200, 300), 1.0)  # the feet of someone outside the photograph
    cut = notices(figure(blank(), piece.box), [piece])
    assert [n.kind for n in cut] == ["small-part"] and "cut off by the edge" in str(cut[0])
    # A whole small figure well inside the frame is no piece, and is not said to be cut off.
    small = Person((180, 120, 210, 180), 1.0)
    assert notices(figure(blank(), small.box), [small]) == ()


# -- the Remover with a finder ---------------------------------------------------------------


class Finder:
    """Stands in for the people models: the boxes it is told, each a figure as its outline."""

    def __init__(self, boxes):
        self.boxes, self.calls = boxes, []

    def people(self, rgb):
        self.calls.append("people")
        sx, sy = rgb.shape[1] / W, rgb.shape[0] / H
        return [Found((x0 * sx, y0 * sy, x1 * sx, y1 * sy), 0.99) for x0, y0, x1, y1 in self.boxes]

    def outlines(self, rgb, boxes, size):
        self.calls.append(("outlines", len(boxes)))
        out = np.zeros((len(boxes), size[1], size[0]), np.float32)
        for mask, (x0, y0, x1, y1) in zip(out, boxes):
            sx, sy = size[0] / rgb.shape[1], size[1] / rgb.shape[0]
            figure(mask, (round(x0 * sx), round(y0 * sy), round(x1 * sx), round(y1 * sy)))
        return out


@pytest.fixture
def with_finder(monkeypatch):
    def use(boxes):
        finder = Finder(boxes)
        monkeypatch.setattr(people, "available", lambda: True)
        monkeypatch.setattr(people, "finder", lambda folder=None, threads=None: finder)
        return finder
    return use


@pytest.fixture(scope="module")
def remover():
    return Remover()


def two_people():
    """A wall with two dark figures on it, which the matting model takes for no one or a piece."""
    image = np.full((H, W, 3), 200, np.uint8)
    for box in (LEFT, RIGHT):
        image[figure(blank(), box) > 0] = (60, 50, 40)
    return image


def test_a_portrait_that_fills_the_frame_is_cut_out_as_before_and_no_one_is_looked_for(remover, with_finder,
                                                                                         monkeypatch):
    before = remover.remove(SAMPLE, size=(300, 400))
    finder = with_finder([(50, 20, 350, 300)])
    assert np.array_equal(remover.remove(SAMPLE, size=(300, 400)), before)
    assert finder.calls == []


@pytest.mark.parametrize("asked, kept", [("all", [LEFT, RIGHT]), ("largest", [RIGHT])], ids=["all", "largest"])
def test_everyone_found_is_kept_and_counted(remover, with_finder, asked, kept):
    with_finder([LEFT, RIGHT])
    cut = remover.cutout(two_people(), mask=True, people=asked)
    for box in (LEFT, RIGHT):
        x, y = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        assert bool(cut.image[y, x] >= 128) is (box in kept)
    assert [n.kind for n in cut.notices] == (["several-people"] if len(kept) == 2 else [])


def test_the_matte_alone_has_everyone_too(remover, with_finder):
    with_finder([LEFT, RIGHT])
    matte = remover.matte(two_people())
    assert all(matte[(b[1] + b[3]) // 2, (b[0] + b[2]) // 2] >= 0.5 for b in (LEFT, RIGHT))


def test_nobody_found_leaves_the_matting_models_own_reading(remover, with_finder):
    image = two_people()
    before = remover.cutout(image)
    with_finder([])
    after = remover.cutout(image)
    assert np.array_equal(after.image, before.image) and after.notices == before.notices


def test_people_models_that_cannot_be_had_fail_the_photograph_as_a_model_error(remover, monkeypatch):
    def unavailable(folder=None, threads=None):
        raise ModelError("the people models could not be had: offline")

    monkeypatch.setattr(people, "available", lambda: True)
    monkeypatch.setattr(people, "finder", unavailable)
    with pytest.raises(ModelError, match="could not be had"):
        remover.cutout(two_people())


@pytest.mark.parametrize("variable, given, looked_in", [
    ("chosen", None, "chosen"),
    ("chosen", "given", "given"),
    (None, None, None),
], ids=["the-variable", "the-argument-first", "neither"])
def test_the_people_models_are_looked_for_in_the_folder_the_user_chose(monkeypatch, tmp_path, variable, given,
                                                                         looked_in):
    # The folder of an offline install, $PORTRAIT_CUTOUT_MODELS as much as Remover(models=...).
    asked = []

    def finder(folder=None, threads=None):
        asked.append(folder)
        return Finder([LEFT, RIGHT])

    if variable:
        monkeypatch.setenv("PORTRAIT_CUTOUT_MODELS", str(tmp_path / variable))
    else:
        monkeypatch.delenv("PORTRAIT_CUTOUT_MODELS", raising=False)
    monkeypatch.setattr(people, "available", lambda: True)
    monkeypatch.setattr(people, "finder", finder)
    Remover(models=tmp_path / given if given else None).cutout(two_people())
    assert asked == [str(tmp_path / looked_in) if looked_in else None]


def test_a_failed_load_is_not_tried_again_for_every_photograph(monkeypatch):
    from portrait_cutout.people import models as module

    tries = []

    class Failing:
        def __init__(self, folder, threads):
            tries.append(folder)
            raise ModelError("no network")

    monkeypatch.setattr(module, "Finder", Failing)
    monkeypatch.setattr(module, "_loaded", {})
    for _ in range(3):
        with pytest.raises(ModelError, match="no network"):
            module.finder("/nowhere")
    assert tries == ["/nowhere"]


# -- the option ------------------------------------------------------------------------------


@pytest.mark.parametrize("options, refused", [
    ({"people": "largest"}, "people extra"),
    ({"people": "largest", "exact": True}, "leave out people='largest'"),
    ({"people": "largest", "id_photo": "eu"}, "leave out people='largest'"),
], ids=["without-the-extra", "exact", "id-photo"])
def test_the_option_is_refused_where_it_cannot_apply(monkeypatch, options, refused):
    from portrait_cutout import Request

    monkeypatch.setattr(people, "available", lambda: False)
    problem = Request(**options).refusal(API, "png")
    assert problem is not None and refused in problem


def test_the_option_takes_all_or_largest():
    from portrait_cutout import Request

    assert Request.parse([("people", "Largest")]).people == "largest"
    with pytest.raises(OptionError, match="people: expected one of all, largest, got 'everyone'"):
        Request(people="everyone")


def test_the_people_models_are_taken_from_the_folder_given_when_it_holds_them(tmp_path):
    from portrait_cutout.people.models import DETECTOR, SEGMENTER, _source

    (tmp_path / "detr-resnet-50").mkdir()
    (tmp_path / "detr-resnet-50" / "config.json").write_text("{}")
    (tmp_path / "sam-vit-base").mkdir()  # no config.json: not a model's folder
    assert _source(DETECTOR, str(tmp_path)) == str(tmp_path / "detr-resnet-50")
    assert _source(SEGMENTER, str(tmp_path)) == SEGMENTER
    assert _source(DETECTOR, None) == DETECTOR


def test_a_workers_warm_up_leaves_the_people_models_to_the_first_photograph_that_needs_them(monkeypatch):
    # The service's and the watch's workers warm up on a black picture, which has no one in it:
    # offline, a load there would stop the service from starting for portraits too.
    from portrait_cutout.worker import Worker, WorkerSettings

    asked = []

    def unavailable(folder=None, threads=None):
        asked.append(folder)
        raise ModelError("the people models could not be had: offline")

    monkeypatch.setattr(people, "available", lambda: True)
    monkeypatch.setattr(people, "finder", unavailable)
    worker = Worker(WorkerSettings(max_pixels=None, warm_up=True))
    assert asked == []
    assert worker.remover is not None
    with pytest.raises(ModelError, match="could not be had"):
        worker.remover.cutout(two_people())
