// Mach-O fixture: Objective-C classes, metaclasses and a category, built at test time. Root classes of their own:
// nothing needs the Objective-C runtime's classes.
__attribute__((objc_root_class))
@interface MOShape { Class isa; }
- (int)area;
- (int)perimeter;
+ (int)sides;
@end
@implementation MOShape
- (int)area { return 1; }
- (int)perimeter { return 2; }
+ (int)sides { return 4; }
@end

@interface MOShape (Drawing)
- (int)draw;
+ (int)defaultColour;
@end
@implementation MOShape (Drawing)
- (int)draw { return 3; }
+ (int)defaultColour { return 5; }
@end

__attribute__((objc_root_class))
@interface MOUnrealized { Class isa; }
- (int)hidden;
@end
@implementation MOUnrealized
- (int)hidden { return 6; }
@end

__attribute__((objc_root_class))
@interface MOAVeryLongClassNameThatGoesOnAndOnToMakeTheCombinedMethodNameLongerThanTheSymbolBufferCanHoldAtAllForSureAndThenSomeMoreCharactersBeyondThat { Class isa; }
- (int)aSelectorThatIsAlsoQuiteLongSoThatTogetherWithTheClassNameTheWholeNameIsCutAtTwoHundredFiftyFiveCharacters;
@end
@implementation MOAVeryLongClassNameThatGoesOnAndOnToMakeTheCombinedMethodNameLongerThanTheSymbolBufferCanHoldAtAllForSureAndThenSomeMoreCharactersBeyondThat
- (int)aSelectorThatIsAlsoQuiteLongSoThatTogetherWithTheClassNameTheWholeNameIsCutAtTwoHundredFiftyFiveCharacters {
    return 7;
}
@end

__attribute__((objc_root_class))
@interface MOCircle { Class isa; }
- (int)radius;
+ (int)unit;
@end
@implementation MOCircle
- (int)radius { return 8; }
+ (int)unit { return 9; }
@end
